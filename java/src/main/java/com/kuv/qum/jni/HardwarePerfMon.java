package com.kuv.qum.jni;

import java.io.IOException;

/**
 * Performance figures of the host and of this process, sampled by the native
 * library. {@link #init()} must run first: it counts the processors and takes
 * the baselines that {@link #getCPU()} measures against.
 */
public final class HardwarePerfMon {
    static {
        System.loadLibrary("kuvqum20jni");
    }

    private HardwarePerfMon() {
    }

    /** Total disc MB of the working directory's file system, memory plus swap KB, memory KB, processors. */
    public static native long[] init() throws IOException;

    /** System and own process CPU load in percent since the previous call; -1 when a counter went back. */
    public static native int[] getCPU() throws IOException;

    /**
     * Used memory plus swap KB, VmSize KB, used memory KB, VmRSS KB, 0, 0,
     * swap-in and swap-out rates.
     */
    public static native int[] getMemory() throws IOException;

    /** Sum of the sizes of all files below the working directory, in MB. */
    public static native long getUsedDiscSpace_inMB() throws IOException;

    /** Free MB of the working directory's file system. */
    public static native long getFreeDiscSpace_inMB() throws IOException;

    public static native void shutdown();
}
