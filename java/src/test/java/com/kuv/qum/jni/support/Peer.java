package com.kuv.qum.jni.support;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A test peer of tests/peers (found through the property kuv.source or
 * KUV_SOURCE_DIR) in a process of
 * of its own on loopback: its port from its first output line, its report
 * (the lines after it) once it has ended. The peers end by themselves after
 * an idle time; a peer still running when the report is due is killed.
 */
public final class Peer implements AutoCloseable {
    private final Process process;
    private final BufferedReader out;
    private final String port;
    // Read all along: a peer blocked on a full pipe would stop answering.
    private final List<String> lines = new ArrayList<>();
    private final Thread reader;
    private List<String> report;
    private int exitCode = -1;

    private Peer(List<String> command) throws IOException {
        ProcessBuilder pb = new ProcessBuilder(command);
        pb.redirectErrorStream(true);
        process = pb.start();
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String first = out.readLine();
        port = first == null ? "" : first.trim();
        reader = new Thread(() -> {
            try {
                for (String line; (line = out.readLine()) != null;) {
                    synchronized (lines) {
                        lines.add(line);
                        lines.notifyAll();
                    }
                }
            } catch (IOException e) {
                // The peer was killed: its report ends here.
            }
        });
        reader.setDaemon(true);
        reader.start();
    }

    private static String script(String relative) {
        String src = System.getProperty("kuv.source", System.getenv("KUV_SOURCE_DIR"));
        return (src == null ? "." : src) + "/tests/peers/" + relative;
    }

    /** The test gateway with its arguments (see gwconnect.py). */
    public static Peer gateway(String... args) throws IOException {
        List<String> cmd = new ArrayList<>(Arrays.asList("python3", script("gwconnect.py")));
        cmd.addAll(Arrays.asList(args));
        return new Peer(cmd);
    }

    /** The test gateway in Zpc partner mode with its arguments (see gwzpc.py). */
    public static Peer zpcGateway(String... args) throws IOException {
        List<String> cmd = new ArrayList<>(Arrays.asList("python3", script("gwzpc.py")));
        cmd.addAll(Arrays.asList(args));
        return new Peer(cmd);
    }

    /** The test message server with a script of connections (see msserver.py). */
    public static Peer messageServer(String scriptJson) throws IOException {
        Path file = Files.createTempFile("msscript", ".json");
        Files.write(file, scriptJson.getBytes(StandardCharsets.UTF_8));
        return new Peer(Arrays.asList("python3", script("ms/msserver.py"), file.toString()));
    }

    /** The chosen port as a service text ("" when the peer did not start). */
    public String port() {
        return port;
    }

    public int portNumber() {
        return Integer.parseInt(port);
    }

    /** Waits (at most the given seconds) until the peer has printed a line starting with prefix. */
    public boolean awaitLine(String prefix, int seconds) throws InterruptedException {
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        synchronized (lines) {
            for (int seen = 0;;) {
                for (; seen < lines.size(); ++seen) {
                    if (lines.get(seen).startsWith(prefix)) {
                        return true;
                    }
                }
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0 || !process.isAlive() && !reader.isAlive()) {
                    return false;
                }
                lines.wait(Math.min(left, 100));
            }
        }
    }

    /** Waits (at most the given seconds) for the end; the report lines. */
    public List<String> finish(int seconds) throws Exception {
        if (report != null) {
            return report;
        }
        if (!process.waitFor(seconds, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            process.waitFor();
        }
        reader.join(5000);
        synchronized (lines) {
            report = new ArrayList<>(lines);
        }
        exitCode = process.exitValue();
        return report;
    }

    public int exitCode() {
        return exitCode;
    }

    /** The message server's report holds no deviation and it ended with 0. */
    public void expectClean(int seconds) throws Exception {
        List<String> r = finish(seconds);
        String text = String.join("\n", r);
        JniTest.check(exitCode == 0 && !text.contains("DEVIATION") && text.contains("DONE 0"),
                "peer report (exit " + exitCode + "):\n" + text);
    }

    /** The requests the gateway printed for one connection, as bytes. */
    public List<byte[]> messages(int connection) throws Exception {
        List<byte[]> msgs = new ArrayList<>();
        String prefix = "msg " + connection + " ";
        for (String line : finish(30)) {
            if (line.startsWith(prefix)) {
                msgs.add(unhex(line.substring(prefix.length()).trim()));
            }
        }
        return msgs;
    }

    public static byte[] unhex(String hex) {
        byte[] b = new byte[hex.length() / 2];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return b;
    }

    public static String hex(byte[] bytes) {
        StringBuilder sb = new StringBuilder();
        for (byte x : bytes) {
            sb.append(String.format("%02x", x & 0xFF));
        }
        return sb.toString();
    }

    // Ends the peer and lets go of its pipes here and now: left to the
    // process reaper they close some time later, and tests count descriptors.
    @Override
    public void close() {
        if (process.isAlive()) {
            process.destroyForcibly();
        }
        try {
            process.waitFor(10, TimeUnit.SECONDS);
            reader.join(10000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        try {
            process.getOutputStream().close();
            out.close();
        } catch (IOException e) {
            // Already closed.
        }
    }
}
