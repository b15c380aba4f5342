package com.kuv.qum.jni;

/** A failure of a conversation: the connect, send or receive road's message. */
public class CpicCommunicationException extends Exception {
    private static final long serialVersionUID = 1L;

    public CpicCommunicationException(String message) {
        super(message);
    }
}
