package com.kuv.qum.jni;

/** A failure of the secure store, with the store's message. */
public class SecStoreAccessException extends Exception {
    private static final long serialVersionUID = 1L;

    public SecStoreAccessException(String message) {
        super(message);
    }
}
