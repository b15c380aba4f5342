package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;

import com.kuv.qum.jni.support.JniTest;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;

/**
 * Loading the library with CPIC_TRACE=2 and CPIC_TRACE_DIR set: its load hook
 * does no CPI-C work; the first CPI-C call opens "CPICTRC" with the process id
 * in that directory and writes the initialisation there. A second JVM (this
 * class with the argument "child") loads the library, makes one CPI-C call
 * and ends: its unload hook writes the end of the network layer into the same
 * trace, and the JVM exits with 0 and no JNI warning. A third ("load") only
 * loads the library: it leaves no trace at all.
 */
public final class CpicTraceLoadTest {
    private CpicTraceLoadTest() {
    }

    static Path traceOf(String dir, long pid) {
        return Paths.get(dir == null ? "." : dir, "CPICTRC" + pid);
    }

    static String read(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
    }

    /** This class in a JVM of its own with the argument, ended with 0 and no JNI warning. */
    static Process jvm(String arg) throws Exception {
        Path java = Paths.get(System.getProperty("java.home"), "bin", "java");
        List<String> cmd = Arrays.asList(java.toString(), "-Xcheck:jni",
            "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-cp", System.getProperty("java.class.path"), CpicTraceLoadTest.class.getName(), arg);
        Process child = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        equal(0, child.waitFor(), "exit code of the child JVM (" + out + ")");
        check(!out.contains("in native method"), "no JNI warning: " + out);
        return child;
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 1 && (args[0].equals("child") || args[0].equals("load"))) {
            System.loadLibrary("kuvqum20jni");
            if (args[0].equals("child")) {
                CpicConnection.getTraceLevel();
            }
            System.exit(0);
        }
        JniTest t = new JniTest();
        String dir = System.getenv("CPIC_TRACE_DIR");
        Path trace = traceOf(dir, ProcessHandle.current().pid());

        t.run("no trace file before the library is loaded", () -> {
            check(dir != null && Files.isDirectory(Paths.get(dir)), "CPIC_TRACE_DIR names a directory: " + dir);
            check(!Files.exists(trace), trace + " is not there yet");
        });

        t.run("the first CPI-C call, not the load, opens the trace in CPIC_TRACE_DIR", () -> {
            System.loadLibrary("kuvqum20jni");
            check(!Files.exists(trace), trace + " is not there after the load");
            equal(2, CpicConnection.getTraceLevel(), "trace level from the environment");
            check(Files.isRegularFile(trace), trace + " was opened");
            String text = read(trace);
            check(text.contains("opened by KUV_STINIT"), "opened by the attach: " + text);
            check(text.contains("KUV_STINIT: gw_host="), "the initialisation is traced: " + text);
            check(!text.contains("NiExit"), "no unload yet: " + text);
        });

        t.run("the unload hook runs at the end of a JVM", () -> {
            Process child = jvm("child");
            String text = read(traceOf(dir, child.pid()));
            check(text.contains("opened by KUV_STINIT"), "the child's first call traced: " + text);
            check(text.contains("NiExit"), "the child's unload hook traced: " + text);
        });

        t.run("a JVM that only loads the library leaves no trace", () -> {
            Process child = jvm("load");
            check(!Files.exists(traceOf(dir, child.pid())), "no trace of the loading JVM");
        });

        t.exit();
    }
}
