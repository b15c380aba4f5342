package com.kuv.qum.demo;

import com.kuv.qum.jni.HardwarePerfMon;
import java.io.IOException;
import java.nio.file.Paths;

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

    public static void main(String[] args) throws IOException {
        performanceFigures();
    }
}
