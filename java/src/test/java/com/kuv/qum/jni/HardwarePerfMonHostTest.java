package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.between;
import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;

import com.kuv.qum.jni.support.JniTest;
import java.io.File;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;

/** HardwarePerfMon on the real /proc files, sysinfo, statfs and vmstat of this host. */
public final class HardwarePerfMonHostTest {
    private static volatile long sink;

    private HardwarePerfMonHostTest() {
    }

    private static long meminfoKB(List<String> meminfo, String key) {
        for (String line : meminfo) {
            if (line.startsWith(key + ":")) {
                return Long.parseLong(line.substring(key.length() + 1).replace("kB", "").trim());
            }
        }
        throw new AssertionError("no " + key + " in /proc/meminfo");
    }

    /** Keeps one thread busy until it has used the given CPU time. */
    private static void spin(long cpuMillis) {
        ThreadMXBean bean = ManagementFactory.getThreadMXBean();
        long end = bean.getCurrentThreadCpuTime() + cpuMillis * 1_000_000L;
        long x = 1;
        while (bean.getCurrentThreadCpuTime() < end) {
            for (int i = 0; i < 100_000; i++) {
                x = x * 6364136223846793005L + 1442695040888963407L;
            }
        }
        sink = x;
    }

    public static void main(String[] args) throws IOException {
        JniTest t = new JniTest();
        long[] totals = HardwarePerfMon.init();

        t.run("init returns the processors, memory, swap and disc totals of the host", () -> {
            equal(4, totals.length, "length");
            long processors = Files.readAllLines(Paths.get("/proc/cpuinfo")).stream()
                .filter(l -> l.startsWith("processor")).count();
            equal(processors, totals[3], "processors");
            List<String> meminfo = Files.readAllLines(Paths.get("/proc/meminfo"));
            long mem = meminfoKB(meminfo, "MemTotal");
            equal(mem, totals[2], "memory KB");
            equal(mem + meminfoKB(meminfo, "SwapTotal"), totals[1], "memory plus swap KB");
            equal(new File(".").getTotalSpace() >> 20, totals[0], "disc MB");
        });

        t.run("getCPU gives loads in percent after some work", () -> {
            HardwarePerfMon.getCPU();
            spin(300);
            int[] cpu = HardwarePerfMon.getCPU();
            equal(2, cpu.length, "length");
            between(-1, 100, cpu[0], "system load");
            between(0, 100, cpu[1], "process load");
        });

        t.run("getMemory gives the process and host figures", () -> {
            int[] m = HardwarePerfMon.getMemory();
            equal(8, m.length, "length");
            check(m[1] > 0 && m[3] > 0 && m[3] <= m[1], "VmSize " + m[1] + ", VmRSS " + m[3]);
            between(1, totals[2], m[2], "used memory");
            check(m[0] >= m[2], "used memory plus swap " + m[0] + " below used memory " + m[2]);
            equal(0, m[4], "element 4");
            equal(0, m[5], "element 5");
            check(m[6] >= 0 && m[7] >= 0, "swap rates " + m[6] + ", " + m[7]);
        });

        t.run("a command line in place of vmstat reaches no shell", () -> {
            // The test may name one that would leave this file behind.
            HardwarePerfMon.getMemory();
            check(Files.notExists(Paths.get("shell-was-run")), "a shell ran the KUV_PERF_VMSTAT command");
        });

        t.run("free disc space is that of the working directory's file system", () -> {
            long free = HardwarePerfMon.getFreeDiscSpace_inMB();
            between(0, totals[0], free, "free MB");
            // Other programs write to the same file system meanwhile.
            between(-1024, 1024, free - (new File(".").getFreeSpace() >> 20), "free MB against Java's figure");
        });

        t.run("an empty working directory uses no disc space", () -> {
            equal(0, HardwarePerfMon.getUsedDiscSpace_inMB(), "used MB");
        });

        t.run("shutdown leaves the natives usable", () -> {
            HardwarePerfMon.shutdown();
            equal(2, HardwarePerfMon.getCPU().length, "getCPU after shutdown");
            equal(4, HardwarePerfMon.init().length, "init after shutdown");
        });
        t.exit();
    }
}
