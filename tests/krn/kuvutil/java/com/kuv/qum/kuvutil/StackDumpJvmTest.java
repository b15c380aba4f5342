package com.kuv.qum.kuvutil;

import com.kuv.qum.jni.support.JniTest;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Pattern;

/**
 * The native stack dump inside a JVM: dumps run in a loop on one thread while
 * other threads keep raising NullPointerExceptions, which the JVM detects
 * through its own SIGSEGV handling. The JVM must survive and every dump must
 * be whole. Argument: the path of the test's JNI library.
 */
public final class StackDumpJvmTest {
    static native int dump(String path);

    static native String symbol();

    static volatile Object nothing;

    private static final Pattern FRAME = Pattern.compile(
            "(<signal handler called> )?[^\\[(]*(\\[[^\\]]*\\])*(\\(.*[+-]0x[0-9a-f]+\\))?\\[0x[0-9a-f]+\\]");

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        JniTest t = new JniTest();
        Path out = Files.createTempFile("stackdump", ".txt");

        t.run("dumps while other threads raise NullPointerExceptions", () -> {
            AtomicBoolean stop = new AtomicBoolean();
            AtomicLong raised = new AtomicLong();
            Thread[] raisers = new Thread[4];
            for (int i = 0; i < raisers.length; i++) {
                raisers[i] = new Thread(() -> {
                    while (!stop.get()) {
                        try {
                            nothing.hashCode();
                        } catch (NullPointerException e) {
                            raised.incrementAndGet();
                        }
                    }
                });
                raisers[i].start();
            }
            // Dumps go on until the raisers have been busy alongside them: on a
            // loaded machine 300 fast dumps can end before the raisers get going.
            int dumps = 0;
            while (dumps < 300 || raised.get() <= 1000) {
                JniTest.equal(0, dump(out.toString()), "dump result");
                dumps++;
            }
            stop.set(true);
            for (Thread r : raisers) {
                r.join();
            }
            JniTest.check(raised.get() > 1000, "exceptions raised: " + raised.get());
            List<String> lines = Files.readAllLines(out, StandardCharsets.ISO_8859_1);
            int natives = 0;
            for (String l : lines) {
                JniTest.check(FRAME.matcher(l).matches(), "not a frame line: " + l);
                if (l.contains("(Java_com_kuv_qum_kuvutil_StackDumpJvmTest_dump+0x")) {
                    natives++;
                }
            }
            JniTest.equal(dumps, natives, "dumps naming the native");
        });

        t.run("a frame of the native is named from the library's own tables", () -> {
            String s = symbol();
            JniTest.check(s.contains("(Java_com_kuv_qum_kuvutil_StackDumpJvmTest_symbol+0x"), "symbol: " + s);
            JniTest.check(s.contains("[stackdump_jni.cpp:"), "source position: " + s);
        });

        Files.deleteIfExists(out);
        t.exit();
    }
}
