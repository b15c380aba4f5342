package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import com.kuv.qum.jni.support.MsScript;
import com.kuv.qum.jni.support.Peer;

/**
 * A message server that accepts the login and then stays silent: the
 * connect gives up within the logon-group layer's time-out of 10 s.
 */
public final class CpicConnectionMsSilentTest {
    private CpicConnectionMsSilentTest() {
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        CpicConnection.init();
        t.run("silent after the login: the list read times out", () -> {
            String script = "{\"connections\":[[" + MsScript.LOGIN + "," + MsScript.ACCEPT
                    + ",{\"op\":\"sleep\",\"ms\":40000}]]}";
            try (Peer ms = Peer.messageServer(script)) {
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.connectOverMS("127.0.0.1", ms.port(), "", null, false, 0, null, null,
                                null));
                // The server sleeps on far beyond the layer's time-out: this
                // text comes from the client giving up, not from the server.
                equal("LG timeout during connect", e.getMessage(), "text");
            }
        });
        t.exit();
    }
}
