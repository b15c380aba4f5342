package com.kuv.qum.jni;

/**
 * Records of the native secure store under their keys. {@link #init(String)}
 * places the store's files once per process; later calls change nothing.
 * A text record is kept as two bytes per character, low byte first, so
 * {@link #getBinaryRecord(String)} shows it as such and programs that store
 * the same encoding are read back as characters.
 */
public final class SecStoreAccess {
    static {
        System.loadLibrary("kuvqum20jni");
    }

    private SecStoreAccess() {
    }

    /** The directory of the data and key files; null or empty is the working directory. */
    public static native void init(String dir) throws SecStoreAccessException;

    /** Stores the characters; a null or empty array deletes the record. */
    public static native void putRecord(String key, char[] value) throws SecStoreAccessException;

    /** Stores the bytes; a null or empty array deletes the record. */
    public static native void putBinaryRecord(String key, byte[] value) throws SecStoreAccessException;

    /** Deletes the record; a missing record is an error. */
    public static native void removeRecord(String key) throws SecStoreAccessException;

    /** The record as characters (an odd last byte is dropped). */
    public static native char[] getRecord(String key) throws SecStoreAccessException;

    /** The record as bytes. */
    public static native byte[] getBinaryRecord(String key) throws SecStoreAccessException;
}
