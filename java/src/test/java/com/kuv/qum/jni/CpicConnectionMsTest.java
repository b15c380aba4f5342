package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;
import static com.kuv.qum.jni.support.MsScript.ACCEPT;
import static com.kuv.qum.jni.support.MsScript.CLOSE;
import static com.kuv.qum.jni.support.MsScript.LIST_REQUEST;
import static com.kuv.qum.jni.support.MsScript.LOGIN;
import static com.kuv.qum.jni.support.MsScript.LOGOUT;
import static com.kuv.qum.jni.support.MsScript.LONG_LIST;
import static com.kuv.qum.jni.support.MsScript.STORAGE;
import static com.kuv.qum.jni.support.MsScript.listReply;
import static com.kuv.qum.jni.support.MsScript.reread;
import static com.kuv.qum.jni.support.MsScript.script;
import static com.kuv.qum.jni.support.MsScript.steps;
import static com.kuv.qum.jni.support.MsScript.storage;

import com.kuv.qum.jni.support.JniTest;
import com.kuv.qum.jni.support.Peer;
import java.util.List;

/**
 * Conversations through a logon group: the test message server chooses the
 * server, the test gateway takes the conversation. A chosen server on
 * 127.0.0.1 with port P - 100 is reached at gateway service P, LU
 * "127.0.0.1", TP P - 100.
 */
public final class CpicConnectionMsTest {
    private CpicConnectionMsTest() {
    }

    /** The gateway's INIT of connection 0: LU and TP as sent. */
    static void checkInit(Peer gw, String lu, String tp) throws Exception {
        List<byte[]> m = gw.messages(0);
        equal(0, gw.exitCode(), "gateway exit");
        check(!m.isEmpty(), "INIT arrived");
        byte[] init = m.get(0);
        equal(1, init[1], "INIT");
        equal(CpicConnectionConnectTest.padded(lu, 128), CpicConnectionConnectTest.text(init, 80 + 105, 128), "LU");
        equal(CpicConnectionConnectTest.padded(tp, 64), CpicConnectionConnectTest.text(init, 80 + 309, 64), "TP");
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        CpicConnection.init();

        t.run("a group's server is reached at its port plus 100", () -> {
            try (Peer gw = Peer.gateway("--scenario", "conv", "--conv-ids", "GWMS0001", "--idle", "20")) {
                int as = gw.portNumber() - 100;
                try (Peer ms = Peer.messageServer(script(steps(LOGIN, ACCEPT, storage("app_0", "GRP"),
                        reread("app_0", as), LOGOUT, CLOSE)))) {
                    byte[] id = CpicConnection.connectOverMS("127.0.0.1", ms.port(), "GRP", null, false, 0, null,
                            null, null);
                    equal("GWMS0001", CpicConnectionConnectTest.text(id, 0, 8), "id");
                    equal(0, CpicConnection.close(id), "close");
                    ms.expectClean(20);
                    checkInit(gw, "127.0.0.1", Integer.toString(as));
                }
            }
        });

        t.run("an empty group takes the first group the server lists", () -> {
            try (Peer gw = Peer.gateway("--scenario", "conv", "--conv-ids", "GWMS0002", "--idle", "20")) {
                int as = gw.portNumber() - 100;
                List<String> lists = steps(LOGIN, ACCEPT, storage("app_1", "FIRST", "SECOND"), LONG_LIST,
                        LIST_REQUEST, listReply("app_1", as), STORAGE, LOGOUT, CLOSE);
                List<String> choice = steps(LOGIN, ACCEPT, storage("app_1", "FIRST", "SECOND"), reread("app_1", as),
                        LOGOUT, CLOSE);
                try (Peer ms = Peer.messageServer(script(lists, choice))) {
                    byte[] id = CpicConnection.connectOverMS("127.0.0.1", ms.port(), "", null, false, 0, null, null,
                            null);
                    equal("GWMS0002", CpicConnectionConnectTest.text(id, 0, 8), "id");
                    equal(0, CpicConnection.close(id), "close");
                    ms.expectClean(20);
                    checkInit(gw, "127.0.0.1", Integer.toString(as));
                }
            }
        });

        t.run("a route prefix goes before the chosen host", () -> {
            // A prefix that names no reachable host: the failure names the gateway host.
            try (Peer ms = Peer.messageServer(script(steps(LOGIN, ACCEPT, storage("app_2", "ROUTED"),
                    reread("app_2", 3201), LOGOUT, CLOSE)))) {
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.connectOverMS("127.0.0.1", ms.port(), "ROUTED", "nohost-kuv.invalid-",
                                false, 0, null, null, null));
                System.out.println("    " + e.getMessage().replace("\n", "\n    "));
                check(e.getMessage().contains("nohost-kuv.invalid-127.0.0.1"), "gateway host: " + e.getMessage());
                ms.expectClean(20);
            }
        });

        t.run("an unknown group", () -> {
            try (Peer ms = Peer.messageServer(script(steps(LOGIN, ACCEPT, storage("app_3", "OTHER"), STORAGE,
                    LOGOUT, CLOSE)))) {
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.connectOverMS("127.0.0.1", ms.port(), "NOSUCH", null, false, 0, null,
                                null, null));
                equal("LG group not found ", e.getMessage(), "text");
                ms.expectClean(20);
            }
        });

        t.run("a message server that is not there gives the error information's text", () -> {
            int port;
            try (java.net.ServerSocket s = new java.net.ServerSocket(0)) {
                port = s.getLocalPort();
            }
            final String service = Integer.toString(port);
            CpicCommunicationException e = raises(CpicCommunicationException.class,
                    () -> CpicConnection.connectOverMS("127.0.0.1", service, "GRP", null, false, 0, null, null, null));
            System.out.println("    " + e.getMessage().replace("\n", "\n    "));
            check(!e.getMessage().startsWith("LG "), "no LG text: " + e.getMessage());
            check(!e.getMessage().isEmpty(), "a text");
        });

        t.exit();
    }
}
