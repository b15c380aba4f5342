package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;
import static com.kuv.qum.jni.support.JniTest.write;

import com.kuv.qum.jni.support.JniTest;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * HardwarePerfMon fed with exact figures: the test's environment names files of
 * the working directory in place of /proc/cpuinfo, /proc/stat, /proc/self/status
 * and the process times, and a fake vmstat program that prints vmstat.out.
 */
public final class HardwarePerfMonSeamTest {
    private static final Path CPUINFO = Paths.get("cpuinfo");
    private static final Path STAT = Paths.get("stat");
    private static final Path STATUS = Paths.get("status");
    private static final Path TIMES = Paths.get("times");
    private static final Path VMSTAT = Paths.get("vmstat.out");

    private HardwarePerfMonSeamTest() {
    }

    private static void processors(int count) throws IOException {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < count; i++) {
            // A line longer than any read buffer, whose tail starts with "processor",
            // must not count as one.
            b.append("processor\t: ").append(i).append('\n')
                .append("model name\t: ").append("x".repeat(115)).append("processor unit\n")
                .append("flags\t\t: fpu vme de pse\n\n");
        }
        write(CPUINFO, b.toString());
    }

    private static void stat(long user, long nice, long sys, long idle) throws IOException {
        write(STAT, "cpu  " + user + " " + nice + " " + sys + " " + idle + " 7 0 3 0 0 0\n"
            + "cpu0 1 2 3 4 5 6 7 8 9 10\nintr 12345 0 0\nctxt 999\n");
    }

    private static void times(long elapsed, long user, long sys) throws IOException {
        write(TIMES, elapsed + " " + user + " " + sys + "\n");
    }

    private static void vmstat(String header, String values) throws IOException {
        write(VMSTAT, "procs -----------memory---------- ---swap-- -----io---- -system-- ------cpu-----\n"
            + header + "\n" + values + "\n");
    }

    private static int[] cpu() throws IOException {
        int[] figures = HardwarePerfMon.getCPU();
        equal(2, figures.length, "getCPU length");
        return figures;
    }

    public static void main(String[] args) throws IOException {
        JniTest t = new JniTest();
        processors(4);
        stat(100, 0, 100, 800);
        times(1000, 50, 50);
        write(STATUS, "Name:\tjava\nVmPeak:\t  999999 kB\nVmSize:\t  123456 kB\nVmLck:\t       0 kB\n"
            + "VmHWM:\t   88888 kB\nVmRSS:\t    7890 kB\nThreads:\t1\n");
        vmstat(" r  b   swpd   free   buff  cache   si   so    bi    bo   in   cs us sy id wa st",
            " 1  0      0 123456   7890 456789    7    9     1     2    3    4  5  6 89  0  0");

        t.run("init counts the lines that begin with processor", () -> {
            equal(4, HardwarePerfMon.init()[3], "processors");
            processors(0);
            equal(0, HardwarePerfMon.init()[3], "no processor lines");
            processors(4);
        });

        t.run("system load is busy ticks in percent of all ticks, rounded", () -> {
            stat(100, 0, 100, 800);
            HardwarePerfMon.init();
            stat(300, 0, 150, 1550);
            equal(25, cpu()[0], "250 busy of 1000");
            stat(301, 0, 150, 1699);
            equal(1, cpu()[0], "1 busy of 150");
            stat(351, 10, 190, 1700);
            equal(99, cpu()[0], "100 busy of 101");
        });

        t.run("fewer than 100 ticks between samples give a figure, never a fault", () -> {
            stat(0, 0, 0, 0);
            HardwarePerfMon.init();
            stat(20, 0, 0, 30);
            equal(40, cpu()[0], "20 busy of 50");
            equal(0, cpu()[0], "no tick");
            stat(21, 0, 0, 30);
            equal(100, cpu()[0], "1 busy of 1");
        });

        t.run("a counter going back gives -1 and a new baseline", () -> {
            stat(500, 5, 500, 1000);
            HardwarePerfMon.init();
            stat(400, 5, 500, 1100);
            equal(-1, cpu()[0], "user went back");
            stat(425, 5, 500, 1175);
            equal(25, cpu()[0], "measured from the new baseline");
            stat(425, 5, 500, 1174);
            equal(-1, cpu()[0], "idle went back");
        });

        t.run("process load is CPU time in percent of elapsed time on all processors", () -> {
            processors(2);
            stat(0, 0, 0, 0);
            times(1000, 50, 50);
            HardwarePerfMon.init();
            times(1200, 90, 60);
            equal(13, cpu()[1], "50 of 200 ticks on 2 processors (12.5)");
            equal(-1, cpu()[1], "two calls without a tick");
            times(1300, 80, 60);
            equal(-1, cpu()[1], "user time went back");
            times(1400, 100, 60);
            equal(10, cpu()[1], "20 of 100 ticks on 2 processors, from the new baseline");
            processors(4);
        });

        t.run("with no processor lines the process counts as on one processor", () -> {
            processors(0);
            times(1000, 0, 0);
            HardwarePerfMon.init();
            times(1100, 20, 5);
            equal(25, cpu()[1], "25 of 100 ticks");
            processors(4);
        });

        t.run("a /proc/stat without the cpu line is refused", () -> {
            write(STAT, "intr 1 2 3\n");
            equal("Invalid format in /proc/stat",
                raises(IOException.class, HardwarePerfMon::init).getMessage(), "init");
            equal("Invalid format in /proc/stat",
                raises(IOException.class, HardwarePerfMon::getCPU).getMessage(), "getCPU");
            Files.delete(STAT);
            equal("No such file or directory in fopen(/proc/stat)",
                raises(IOException.class, HardwarePerfMon::getCPU).getMessage(), "missing file");
            stat(0, 0, 0, 0);
            HardwarePerfMon.init();
        });

        t.run("getMemory takes VmSize, VmRSS and vmstat's si and so columns", () -> {
            int[] m = HardwarePerfMon.getMemory();
            equal(8, m.length, "length");
            equal(123456, m[1], "VmSize");
            equal(7890, m[3], "VmRSS");
            equal(new int[] {0, 0, 7, 9}, new int[] {m[4], m[5], m[6], m[7]}, "elements 4 to 7");
            check(m[2] > 0 && m[0] >= m[2], "used memory " + m[2] + ", with swap " + m[0]);
        });

        t.run("getMemory finds si and so by their header, wherever they stand", () -> {
            vmstat("so foo si", "11 22 33 44");
            int[] m = HardwarePerfMon.getMemory();
            equal(new int[] {33, 11}, new int[] {m[6], m[7]}, "si, so");
            vmstat(" r  b   swpd   free   so    bi", " 1  0      0 123456    9     1");
            m = HardwarePerfMon.getMemory();
            equal(new int[] {0, 9}, new int[] {m[6], m[7]}, "no si column");
            write(VMSTAT, "");
            m = HardwarePerfMon.getMemory();
            equal(new int[] {123456, 7890, 0, 0}, new int[] {m[1], m[3], m[6], m[7]}, "vmstat printed nothing");
        });

        t.run("getMemory without the status file raises IOException", () -> {
            Files.move(STATUS, Paths.get("status.away"));
            try {
                equal("No such file or directory in fopen(/proc/self/status)",
                    raises(IOException.class, HardwarePerfMon::getMemory).getMessage(), "message");
            } finally {
                Files.move(Paths.get("status.away"), STATUS);
            }
        });
        t.exit();
    }
}
