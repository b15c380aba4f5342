package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The keystore password between pwvaultset (the built tool, the first
 * argument) and the natives: each reads what the other wrote. Also writers
 * of both kinds at once.
 */
public final class SecStoreAccessToolTest {
    private static final String KEY = "ZARVO_LINK/JAVA_KEYSTORE_PASSWORD";
    private static String tool;
    private static Path store;

    private SecStoreAccessToolTest() {
    }

    /** Exit code and standard output of one tool run. */
    private static final class Run {
        int code;
        String out;
    }

    private static Process start(byte[] input, String... args) throws Exception {
        List<String> cmd = new ArrayList<>();
        cmd.add(tool);
        cmd.addAll(Arrays.asList(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT);
        pb.environment().remove("LD_LIBRARY_PATH");
        Process p = pb.start();
        try (OutputStream in = p.getOutputStream()) {
            if (input != null) {
                in.write(input);
            }
        }
        return p;
    }

    private static Run finish(Process p) throws Exception {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream s = p.getInputStream()) {
            s.transferTo(out);
        }
        Run r = new Run();
        r.code = p.waitFor();
        r.out = new String(out.toByteArray(), StandardCharsets.ISO_8859_1);
        return r;
    }

    private static Run tool(byte[] input, String... args) throws Exception {
        return finish(start(input, args));
    }

    private static byte[] lowFirst(char[] chars) {
        byte[] b = new byte[2 * chars.length];
        for (int i = 0; i < chars.length; i++) {
            b[2 * i] = (byte) chars[i];
            b[2 * i + 1] = (byte) (chars[i] >> 8);
        }
        return b;
    }

    public static void main(String[] args) throws Exception {
        tool = args[0];
        store = Paths.get("store").toAbsolutePath();
        Files.createDirectories(store);
        SecStoreAccess.init(store.toString());
        String dir = store.toString();
        JniTest t = new JniTest();

        t.run("a password set by the tool reads back as the same characters", () -> {
            Run r = tool(null, "Tool-Secret1", dir);
            equal(0, r.code, "exit");
            equal("", r.out, "output");
            char[] c = SecStoreAccess.getRecord(KEY);
            check(Arrays.equals("Tool-Secret1".toCharArray(), c), "characters " + new String(c));
            check(Arrays.equals(lowFirst(c), SecStoreAccess.getBinaryRecord(KEY)), "two bytes each, low first");
        });

        t.run("a piped password's bytes are widened as unsigned values", () -> {
            byte[] line = {'p', 'i', 'p', 'e', 'd', (byte) 0xE9, (byte) 0xFF, '9', '\n'};
            Run r = tool(line, "-", dir);
            equal(0, r.code, "exit");
            char[] c = SecStoreAccess.getRecord(KEY);
            check(Arrays.equals(new char[] {'p', 'i', 'p', 'e', 'd', '\u00E9', '\u00FF', '9'}, c),
                    "characters " + Arrays.toString(c));
        });

        t.run("the tool sees what Java wrote", () -> {
            char[] longValue = new char[200];
            Arrays.fill(longValue, 'L');
            SecStoreAccess.putRecord(KEY, longValue);
            Run r = tool(null, "-g", dir);
            equal(1, r.code, "exit");
            equal("SecureStorage: Invalid buffer or buffer size too small. Required buffer size is 400\n", r.out,
                    "a record of 400 bytes");
            SecStoreAccess.putRecord(KEY, "from-java".toCharArray());
            r = tool(null, "-g", dir);
            equal(0, r.code, "exit");
            equal("password got, but it is secret.\n", r.out, "output");
            r = tool(null, "-r", dir);
            equal("password removed.\n", r.out, "removed");
            SecStoreAccessException e = raises(SecStoreAccessException.class, () -> SecStoreAccess.getRecord(KEY));
            check(e.getMessage().contains("WRDT-4218"), e.getMessage());
        });

        t.run("Java threads and a tool process write at once; nothing is lost", () -> {
            Process p = start(null, "Concurrent1", dir);
            Thread[] threads = new Thread[2];
            Throwable[] failures = new Throwable[threads.length];
            for (int i = 0; i < threads.length; i++) {
                final int n = i;
                threads[i] = new Thread(() -> {
                    try {
                        SecStoreAccess.putRecord("TEST/THREAD" + n, ("value" + n).toCharArray());
                        check(Arrays.equals(("value" + n).toCharArray(),
                                SecStoreAccess.getRecord("TEST/THREAD" + n)), "read back");
                    } catch (Throwable e) {
                        failures[n] = e;
                    }
                });
                threads[i].start();
            }
            for (Thread th : threads) {
                th.join();
            }
            Run r = finish(p);
            equal(0, r.code, "tool exit: " + r.out);
            for (int i = 0; i < threads.length; i++) {
                check(failures[i] == null, "thread " + i + ": " + failures[i]);
                check(Arrays.equals(("value" + i).toCharArray(), SecStoreAccess.getRecord("TEST/THREAD" + i)),
                        "thread " + i + "'s record");
            }
            check(Arrays.equals("Concurrent1".toCharArray(), SecStoreAccess.getRecord(KEY)), "the tool's record");
        });
        t.exit();
    }
}
