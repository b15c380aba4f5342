package com.kuv.qum.jni.support;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Scripts of the test message server (tests/peers/ms/msserver.py) for the
 * logon-group road: the login and logout, a round-robin group with one
 * server, the messages of reading it, the server and group lists.
 */
public final class MsScript {
    public static final String LOGIN = "{\"op\":\"expect\",\"what\":\"login\",\"msflag\":2,\"msiflag\":8}";
    public static final String ACCEPT = "{\"op\":\"send\",\"what\":\"login answer\",\"msiflag\":8}";
    public static final String LOGOUT = "{\"op\":\"expect\",\"what\":\"logout\",\"msiflag\":4}";
    public static final String CLOSE = "{\"op\":\"expect_close\"}";
    public static final String STORAGE = "{\"op\":\"adstorage\"}";
    public static final String LONG_LIST = "{\"op\":\"expect\",\"what\":\"long list\",\"msflag\":1,\"msiflag\":1,"
            + "\"toname\":\"MSG_SERVER\",\"data\":\"40000100\"}";
    public static final String LIST_REQUEST = "{\"op\":\"expect\",\"what\":\"list request\",\"msflag\":2,\"msiflag\":1,"
            + "\"toname\":\"MSG_SERVER\",\"data\":\"05006801\"}";

    private MsScript() {
    }

    /** A round-robin group definition (version 4) of group id 32, as the storage holds it. */
    public static String groupEntry(String group) {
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
    public static String storage(String server, String... groups) {
        List<String> e = new ArrayList<>();
        for (String g : groups) {
            e.add(groupEntry(g));
        }
        e.add("{\"kind\":\"I\",\"name\":\"" + server + "\",\"value\":[0,0,0,0,0,0,0,0,1,0]}");
        return "{\"op\":\"storage\",\"access\":3,\"entries\":[" + String.join(",", e) + "]}";
    }

    public static String listReply(String server, int port) {
        return "{\"op\":\"listreply\",\"toname\":\"-\",\"version\":4,\"entries\":[{\"name\":\"" + server
                + "\",\"host\":\"h\",\"serv\":\"sapdp\",\"types\":1,\"ipv4\":\"127.0.0.1\",\"port\":" + port + "}]}";
    }

    /** The messages of one read of a group with one server. */
    public static List<String> reread(String server, int port) {
        return Arrays.asList(STORAGE, LONG_LIST, LIST_REQUEST, listReply(server, port), STORAGE, STORAGE);
    }

    @SafeVarargs
    public static String script(List<String>... connections) {
        List<String> conns = new ArrayList<>();
        for (List<String> c : connections) {
            conns.add("[" + String.join(",", c) + "]");
        }
        return "{\"connections\":[" + String.join(",", conns) + "]}";
    }

    public static List<String> steps(Object... parts) {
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
}
