package com.kuv.qum.jni;

/** Configuration questions answered by the native library. */
public final class XevConfig {
    static {
        System.loadLibrary("kuvqum20jni");
    }

    private XevConfig() {
    }

    /**
     * Whether payload tracing is prohibited, from the file
     * {@code configDir + "/writeHexDump"} (a null or empty directory gives
     * {@code /writeHexDump}). The first case that fits answers:
     * <ul>
     * <li>no such file (nor directory): false, tracing allowed;</li>
     * <li>any other failure to look at it, or a symbolic link: true;</li>
     * <li>the file belongs to the process's real user, or to a user whose
     * groups include the process's real group: true, reason "Owner NAME of
     * writeHexDump file has write permission for qum_config.ini.";</li>
     * <li>its write permission is not the owner's alone (group or others
     * may write, or nobody may): true, reason "Other users in addition to
     * owner have write permission for writeHexDump file.";</li>
     * <li>it cannot be opened: true, reason "writeHexDump file exists, but
     * unable to open it";</li>
     * <li>its first 12 bytes are "allowed=true": false; else true.</li>
     * </ul>
     * A reason goes into reason[0]; the other cases leave it as it was.
     */
    public static native boolean payloadTraceProhibited(String configDir, String[] reason);

    /** The port of a service name or number, or -1 with the reason in error[0]. */
    public static native int resolveService(String service, String[] error);
}
