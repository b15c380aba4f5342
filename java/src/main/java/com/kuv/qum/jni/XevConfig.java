package com.kuv.qum.jni;

/** Configuration questions answered by the native library. */
public final class XevConfig {
    static {
        System.loadLibrary("kuvqum20jni");
    }

    private XevConfig() {
    }

    /**
     * Whether payload tracing is prohibited: true unless another user, who
     * cannot write the configuration, put "writeHexDump" with "allowed=true"
     * into the directory. A refusal with a reason puts it into reason[0].
     */
    public static native boolean payloadTraceProhibited(String configDir, String[] reason);

    /** The port of a service name or number, or -1 with the reason in error[0]. */
    public static native int resolveService(String service, String[] error);
}
