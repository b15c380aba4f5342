package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import com.kuv.qum.jni.support.Peer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Conversations through a logon group: the test message server chooses the
 * server, the test gateway takes the conversation. A chosen server on
 * 127.0.0.1 with port P - 100 is reached at gateway service P, LU
 * "127.0.0.1", TP P - 100.
 */
public final class CpicConnectionMsTest {
    static final String LOGIN = "{\"op\":\"expect\",\"what\":\"login\",\"msflag\":2,\"msiflag\":8}";
    static final String ACCEPT = "{\"op\":\"send\",\"what\":\"login answer\",\"msiflag\":8}";
    static final String LOGOUT = "{\"op\":\"expect\",\"what\":\"logout\",\"msiflag\":4}";
    static final String CLOSE = "{\"op\":\"expect_close\"}";
    static final String STORAGE = "{\"op\":\"adstorage\"}";
    static final String LONG_LIST = "{\"op\":\"expect\",\"what\":\"long list\",\"msflag\":1,\"msiflag\":1,"
            + "\"toname\":\"MSG_SERVER\",\"data\":\"40000100\"}";
    static final String LIST_REQUEST = "{\"op\":\"expect\",\"what\":\"list request\",\"msflag\":2,\"msiflag\":1,"
            + "\"toname\":\"MSG_SERVER\",\"data\":\"05006801\"}";

    private CpicConnectionMsTest() {
    }

    /** A round-robin group definition (version 4) of group id 32, as the storage holds it. */
    static String groupEntry(String group) {
        byte[] v = new byte[40];
        System.arraycopy("LG_EYECAT".getBytes(StandardCharsets.US_ASCII), 0, v, 0, 9);
        v[9] = 4;
        v[12] = 32;
        v[13] = (byte) 201;
        v[14] = 600 >> 8;
        v[15] = (byte) (600 & 0xFF);
        v[17] = 3;
        v[18] = 3600 >> 8;
        v[19] = (byte) (3600 & 0xFF);
        System.arraycopy("749 ".getBytes(StandardCharsets.US_ASCII), 0, v, 20, 4);
        v[34] = (byte) 0xFF;
        v[35] = (byte) 0xFF;
        v[36] = 127;
        v[39] = 7;
        return "{\"kind\":\"C\",\"name\":\"" + group + "\",\"value\":\"hex:" + Peer.hex(v) + "\"}";
    }

    /** The storage of one connection: group definitions and the server's figures (member of group 32). */
    static String storage(String server, String... groups) {
        List<String> e = new ArrayList<>();
        for (String g : groups) {
            e.add(groupEntry(g));
        }
        e.add("{\"kind\":\"I\",\"name\":\"" + server + "\",\"value\":[0,0,0,0,0,0,0,0,1,0]}");
        return "{\"op\":\"storage\",\"access\":3,\"entries\":[" + String.join(",", e) + "]}";
    }

    static String listReply(String server, int port) {
        return "{\"op\":\"listreply\",\"toname\":\"-\",\"version\":4,\"entries\":[{\"name\":\"" + server
                + "\",\"host\":\"h\",\"serv\":\"sapdp\",\"types\":1,\"ipv4\":\"127.0.0.1\",\"port\":" + port + "}]}";
    }

    /** The messages of one read of a group with one server. */
    static List<String> reread(String server, int port) {
        return Arrays.asList(STORAGE, LONG_LIST, LIST_REQUEST, listReply(server, port), STORAGE, STORAGE);
    }

    @SafeVarargs
    static String script(List<String>... connections) {
        List<String> conns = new ArrayList<>();
        for (List<String> c : connections) {
            conns.add("[" + String.join(",", c) + "]");
        }
        return "{\"connections\":[" + String.join(",", conns) + "]}";
    }

    static List<String> steps(Object... parts) {
        List<String> out = new ArrayList<>();
        for (Object p : parts) {
            if (p instanceof String) {
                out.add((String) p);
            } else {
                for (Object s : (List<?>) p) {
                    out.add((String) s);
                }
            }
        }
        return out;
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
