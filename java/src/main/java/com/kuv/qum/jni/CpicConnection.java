package com.kuv.qum.jni;

/**
 * Conversations with the gateway of an application server: opened directly
 * or through a message server's logon group, then data, close, cancel, and
 * the library's conversation trace. A conversation is named by the 8-byte id
 * its connect returned, and is driven by one thread at a time.
 */
public final class CpicConnection {
    /** The receive's wait limit ran out; repeat the call, cancel or close. */
    public static final int TIMEOUT = 10001;
    /** The partner ended the conversation normally, with data that is no message. */
    public static final int DEALLOCATED_NORMAL = 18;

    static {
        System.loadLibrary("kuvqum20jni");
    }

    private CpicConnection() {
    }

    /** Starts the layer once per process; later calls do nothing. */
    public static native void init();

    /** Opens a conversation to the gateway at gwHost/gwService; the id of 8 bytes. */
    public static native byte[] connectToAS(String gwHost, String gwService, String lu, String tp, boolean zpc,
            int qop, String ownZpcName, String partnerZpcName, String zpcLib) throws CpicCommunicationException;

    /**
     * Asks the message server for the application server of the logon group
     * (the first group it lists when group is empty) and opens a conversation
     * to its gateway, behind routePrefix when one is given.
     */
    public static native byte[] connectOverMS(String msHost, String msService, String group, String routePrefix,
            boolean zpc, int qop, String ownZpcName, String partnerZpcName, String zpcLib)
            throws CpicCommunicationException;

    /** Sends data[offset, offset + length); the count sent. */
    public static native int send(byte[] convId, byte[] data, int offset, int length)
            throws CpicCommunicationException;

    /**
     * Receives into buffer from offset on. status: [0] data received, [1]
     * status received (1: this side may send; the next receive returns 0 at
     * once), [2] length received. Returns 0, TIMEOUT or DEALLOCATED_NORMAL.
     */
    public static native int receive(byte[] convId, byte[] buffer, int offset, int[] status, int timeoutMs)
            throws CpicCommunicationException;

    /** Ends the conversation; the return code (0 also for an unknown id). */
    public static native int close(byte[] convId);

    /** Cancels a send or receive that a time-out interrupted; the return code. */
    public static native int cancel(byte[] convId);

    /** Trace level 0 to 3 into "dir" + "cpic_<pid>_trace.log"; the return code. */
    public static native int setTrace(int level, String dir);

    /** The current trace level (0 while no trace is set up). */
    public static native int getTraceLevel();
}
