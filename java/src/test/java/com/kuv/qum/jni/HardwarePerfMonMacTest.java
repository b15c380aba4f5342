package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;
import static com.kuv.qum.jni.support.JniTest.write;

import com.kuv.qum.jni.support.JniTest;
import java.io.IOException;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * HardwarePerfMon of the macOS build over the stand-in: the test writes the
 * stand-in's script (the file KUVMAC_SCRIPT names, read again whenever it
 * changes) and checks that the natives answer from it.
 */
public final class HardwarePerfMonMacTest {
    private static final Path SCRIPT = Paths.get("script");
    private static final String BASE = "sysctlbyname.hw.logicalcpu = 2\n"
        + "sysctl.hw.memsize = 4294967296\n"
        + "sysctl.vm.swapusage = 1073741824 1073741824 0\n"
        + "statfs = 4096 524288 1000 1000\n"
        + "getrusage = 0 0\n";

    private HardwarePerfMonMacTest() {
    }

    public static void main(String[] args) throws IOException {
        JniTest t = new JniTest();

        t.run("init answers from the Mach and sysctl figures", () -> {
            write(SCRIPT, BASE + "host_statistics = 10 10 10 10\ngettimeofday = 1000000000 1\n");
            long[] fig = HardwarePerfMon.init();
            equal(4, fig.length, "length");
            equal(2048, fig[0], "disc MB");
            equal(1048576 + 4194304, fig[1], "swap total / 1024 plus memory KB");
            equal(4194304, fig[2], "memory KB");
            equal(2, fig[3], "processors");
        });

        t.run("getCPU and getMemory answer from the host and task statistics", () -> {
            write(SCRIPT, BASE + "host_statistics = 100 100 100 100; 130 110 140 120\n"
                + "gettimeofday = 1000000000 1; 1000000000 1; 1001000000 1\n"
                + "getrusage = 0 0; 100000 100000\n"
                + "task_info = 1073741824 52428800\nvm_region_64 = 0 0\nhost_statistics64 = 100 28\n");
            HardwarePerfMon.init();
            int[] cpu = HardwarePerfMon.getCPU();
            equal(60, cpu[0], "60 busy of 100 ticks");
            equal(10, cpu[1], "200 of 1000 ms on 2 processors");
            int[] mem = HardwarePerfMon.getMemory();
            equal(1048576, mem[1], "virtual KB");
            equal(51200, mem[3], "resident KB");
            equal(512, mem[2], "128 pages of 4 KB");
            equal(512, mem[0], "no swap used");
        });

        t.run("a failing call raises IOException with its text", () -> {
            write(SCRIPT, BASE + "mach_task_self = 0\n");
            equal("mach_task_self(): Unable to get Mach Port",
                raises(IOException.class, HardwarePerfMon::init).getMessage(), "init");
            write(SCRIPT, BASE + "host_statistics = 1 1 1 1; !0\n");
            HardwarePerfMon.init();
            equal("host_statistics( HOST_CPU_LOAD_INFO )",
                raises(IOException.class, HardwarePerfMon::getCPU).getMessage(), "getCPU");
        });

        t.exit();
    }
}
