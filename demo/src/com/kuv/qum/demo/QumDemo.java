package com.kuv.qum.demo;

import com.kuv.qum.jni.CpicCommunicationException;
import com.kuv.qum.jni.CpicConnection;
import com.kuv.qum.jni.HardwarePerfMon;
import com.kuv.qum.jni.SecStoreAccess;
import com.kuv.qum.jni.SecStoreAccessException;
import com.kuv.qum.jni.XevConfig;
import com.kuv.qum.jni.support.MsScript;
import com.kuv.qum.jni.support.Peer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/** Loads the native library into this JVM and shows what it answers. */
public final class QumDemo {
    private static volatile long sink;

    private QumDemo() {
    }

    private static void busy(long millis) {
        long end = System.nanoTime() + millis * 1_000_000L;
        long x = 1;
        while (System.nanoTime() < end) {
            x = x * 6364136223846793005L + 1442695040888963407L;
        }
        sink = x;
    }

    private static void performanceFigures() throws IOException {
        System.out.println("== Performance figures (HardwarePerfMon) ==");
        System.out.println("working directory        " + Paths.get("").toAbsolutePath());
        long[] totals = HardwarePerfMon.init();
        System.out.printf("processors               %d%n", totals[3]);
        System.out.printf("memory                   %,d KB%n", totals[2]);
        System.out.printf("memory plus swap         %,d KB%n", totals[1]);
        System.out.printf("disc of the file system  %,d MB%n", totals[0]);

        busy(500);
        int[] cpu = HardwarePerfMon.getCPU();
        System.out.printf("CPU load, system         %d %%%n", cpu[0]);
        System.out.printf("CPU load, this process   %d %% (one busy thread for 0.5 s)%n", cpu[1]);

        int[] mem = HardwarePerfMon.getMemory();
        System.out.printf("used memory              %,d KB%n", mem[2]);
        System.out.printf("used memory plus swap    %,d KB%n", mem[0]);
        System.out.printf("process size (VmSize)    %,d KB%n", mem[1]);
        System.out.printf("process resident (VmRSS) %,d KB%n", mem[3]);
        System.out.printf("swap in / out (vmstat)   %d / %d%n", mem[6], mem[7]);

        System.out.printf("used below this dir      %,d MB%n", HardwarePerfMon.getUsedDiscSpace_inMB());
        System.out.printf("free on the file system  %,d MB%n", HardwarePerfMon.getFreeDiscSpace_inMB());
        HardwarePerfMon.shutdown();
    }

    /** Runs the password tool with the input piped in and shows what it printed. */
    private static void pwvaultset(byte[] input, String... args) throws IOException, InterruptedException {
        String tool = System.getProperty("kuv.pwvaultset");
        List<String> cmd = new ArrayList<>();
        cmd.add(tool);
        cmd.addAll(Arrays.asList(args));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        try (OutputStream in = p.getOutputStream()) {
            if (input != null) {
                in.write(input);
            }
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream s = p.getInputStream()) {
            s.transferTo(out);
        }
        int code = p.waitFor();
        System.out.println("pwvaultset " + args[0] + (args[0].equals("-") ? " (password piped in)" : ""));
        for (String line : out.toString(StandardCharsets.ISO_8859_1).split("\n")) {
            if (!line.isEmpty()) {
                System.out.println("    " + line);
            }
        }
        System.out.printf("    exit %d%n", code);
    }

    private static void secretRoad() throws IOException, InterruptedException {
        System.out.println();
        System.out.println("== Secure store (SecStoreAccess, pwvaultset) ==");
        Path dir = Files.createTempDirectory("qumdemo-store");
        try {
            System.out.println("store directory          " + dir);
            String key = "DEMO/SECRET";
            char[] secret = "a secret of the demo".toCharArray();
            try {
                SecStoreAccess.init(dir.toString());
                SecStoreAccess.putRecord(key, secret);
                char[] back = SecStoreAccess.getRecord(key);
                System.out.printf("stored and read back     %d characters, %s%n", back.length,
                        Arrays.equals(secret, back) ? "the same" : "DIFFERENT");
                System.out.printf("as bytes                 %d%n", SecStoreAccess.getBinaryRecord(key).length);
                Arrays.fill(back, '\0');
                SecStoreAccess.removeRecord(key);
                SecStoreAccess.getRecord(key);
            } catch (SecStoreAccessException e) {
                System.out.println("after removal            " + e.getMessage().split("\n")[0]);
            }
            String d = dir.toString();
            pwvaultset("demo-keystore-password\n".getBytes(StandardCharsets.US_ASCII), "-", d);
            pwvaultset(null, "-g", d);
            pwvaultset(null, "-r", d);
            pwvaultset(null, "-g", d);
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
            }
        }
    }

    private static void configuration() throws IOException {
        System.out.println();
        System.out.println("== Configuration (XevConfig) ==");
        String[] error = {""};
        System.out.printf("service \"3300\"           %d%n", XevConfig.resolveService("3300", error));
        System.out.printf("service \"ssh\"            %d%n", XevConfig.resolveService("ssh", error));
        int unknown = XevConfig.resolveService("no-such-service", error);
        System.out.printf("service \"no-such-service\" %d (%s)%n", unknown, error[0].trim().split("\n")[0]);
        Path dir = Files.createTempDirectory("qumdemo-config");
        try {
            String[] reason = {"none"};
            boolean prohibited = XevConfig.payloadTraceProhibited(dir.toString(), reason);
            System.out.printf("payload trace, no file    %s%n", prohibited ? "prohibited" : "allowed");
            Files.write(dir.resolve("writeHexDump"), "allowed=true\n".getBytes(StandardCharsets.US_ASCII));
            prohibited = XevConfig.payloadTraceProhibited(dir.toString(), reason);
            System.out.printf("payload trace, own file   %s: %s%n", prohibited ? "prohibited" : "allowed", reason[0]);
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
            }
        }
    }

    /** One message there and back on a conversation, then its end. */
    private static void exchange(String how, byte[] id) throws CpicCommunicationException {
        byte[] message = ("hello through " + how).getBytes(StandardCharsets.US_ASCII);
        CpicConnection.send(id, message, 0, message.length);
        byte[] buffer = new byte[256];
        int[] status = new int[3];
        int rc = CpicConnection.receive(id, buffer, 0, status, 10000);
        System.out.printf("%-24s id %s, echo \"%s\" (rc %d)%n", how,
                new String(id, StandardCharsets.US_ASCII), new String(buffer, 0, status[2], StandardCharsets.US_ASCII),
                rc);
        System.out.printf("%-24s close %d%n", "", CpicConnection.close(id));
    }

    private static void conversationRoad() throws Exception {
        System.out.println();
        System.out.println("== Conversations (CpicConnection) ==");
        CpicConnection.init();
        // The test gateway (an echoing partner) and the test message server,
        // both on loopback; they end by themselves.
        try (Peer gw = Peer.gateway("--scenario", "conv", "--conns", "2", "--conv-ids", "DEMO0001,DEMO0002",
                "--data", "echo", "--idle", "10")) {
            exchange("direct to the gateway", CpicConnection.connectToAS("127.0.0.1", gw.port(), "demohost", "demotp",
                    false, 0, null, null, null));
            int as = gw.portNumber() - 100;
            try (Peer ms = Peer.messageServer(MsScript.script(MsScript.steps(MsScript.LOGIN, MsScript.ACCEPT,
                    MsScript.storage("demo_srv", "DEMO"), MsScript.reread("demo_srv", as), MsScript.LOGOUT,
                    MsScript.CLOSE)))) {
                System.out.printf("message server           127.0.0.1:%s, group DEMO, server port %d%n", ms.port(), as);
                exchange("over the logon group", CpicConnection.connectOverMS("127.0.0.1", ms.port(), "DEMO", null,
                        false, 0, null, null, null));
            }
        }
        try {
            CpicConnection.connectToAS("127.0.0.1", "3399", "demohost", "demotp", false, 0, null, null, null);
        } catch (CpicCommunicationException e) {
            String line = Arrays.stream(e.getMessage().split("\n")).filter(l -> l.trim().startsWith("ERROR"))
                    .findFirst().orElse(e.getMessage()).trim();
            System.out.printf("no gateway at 3399       %s%n", line);
        }
    }

    public static void main(String[] args) throws Exception {
        performanceFigures();
        secretRoad();
        configuration();
        conversationRoad();
    }
}
