package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import com.kuv.qum.jni.support.Peer;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;

/**
 * Conversations opened directly to the test gateway: the id and the
 * requests the gateway saw, a gateway that is not there, arguments that do
 * not fit, arrays out of range, close of unknown ids, and the trace.
 */
public final class CpicConnectionConnectTest {
    private CpicConnectionConnectTest() {
    }

    static String text(byte[] b, int from, int length) {
        return new String(b, from, length, StandardCharsets.ISO_8859_1);
    }

    static String padded(String s, int n) {
        StringBuilder sb = new StringBuilder(s);
        while (sb.length() < n) {
            sb.append(' ');
        }
        return sb.toString();
    }

    static String repeat(char c, int n) {
        char[] a = new char[n];
        Arrays.fill(a, c);
        return new String(a);
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();

        // First of all: nothing has set up a trace in this process.
        t.run("trace level before any trace", () -> equal(0, CpicConnection.getTraceLevel(), "level"));

        CpicConnection.init();
        CpicConnection.init();

        t.run("connectToAS: id of the gateway, INIT, partner LU and ALLOCATE in order", () -> {
            try (Peer gw = Peer.gateway("--scenario", "conv", "--conv-ids", "GWJAVA01", "--idle", "20")) {
                byte[] id = CpicConnection.connectToAS("127.0.0.1", gw.port(), "lu1", "tp1", false, 0, null, null,
                        null);
                check(id != null && id.length == 8, "8-byte id");
                equal("GWJAVA01", text(id, 0, 8), "id");
                equal(0, CpicConnection.close(id), "close");
                List<byte[]> m = gw.messages(0);
                equal(0, gw.exitCode(), "gateway exit");
                check(m.size() >= 3, "three requests at least, got " + m.size());
                byte[] init = m.get(0);
                equal(1, init[1], "INIT");
                equal("QUM     ", text(init, 48, 8), "destination");
                equal('I', init[72], "protocol letter");
                equal(padded("lu1", 128), text(init, 80 + 105, 128), "LU");
                equal(padded("tp1", 64), text(init, 80 + 309, 64), "TP");
                equal(1, init[80 + 32], "streaming asked for");
                byte[] spln = m.get(1);
                equal(15, spln[1], "SET_PARTNER_LU_NAME");
                equal("lu1", text(spln, 80, 3), "partner LU");
                equal(5, m.get(2)[1], "ALLOCATE");
            }
        });

        t.run("a closed port raises the error information's text", () -> {
            int port;
            try (ServerSocket s = new ServerSocket(0)) {
                port = s.getLocalPort();
            }
            final String service = Integer.toString(port);
            CpicCommunicationException e = raises(CpicCommunicationException.class,
                    () -> CpicConnection.connectToAS("127.0.0.1", service, "lu1", "tp1", false, 0, null, null, null));
            String msg = e.getMessage();
            System.out.println("    " + msg.replace("\n", "\n    "));
            check(msg.contains("CPIC") || msg.contains("NI"), "error information text: " + msg);
        });

        t.run("arguments that do not fit or are missing raise, nothing is sent", () -> {
            String service100 = repeat('9', 100);
            Object[][] cases = {
                {"gwService", new String[] {"127.0.0.1", service100, "lu", "tp"}},
                {"gwHost", new String[] {null, "3300", "lu", "tp"}},
                {"gwHost", new String[] {repeat('h', 1024), "3300", "lu", "tp"}},
                {"lu", new String[] {"127.0.0.1", "3300", null, "tp"}},
                {"tp", new String[] {"127.0.0.1", "3300", "lu", repeat('t', 40)}},
            };
            for (Object[] c : cases) {
                String[] a = (String[]) c[1];
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.connectToAS(a[0], a[1], a[2], a[3], false, 0, null, null, null));
                check(e.getMessage().startsWith((String) c[0] + " "), "names " + c[0] + ": " + e.getMessage());
            }
            CpicCommunicationException e = raises(CpicCommunicationException.class,
                    () -> CpicConnection.connectOverMS("127.0.0.1", "3900", repeat('g', 256), null, false, 0, null,
                            null, null));
            equal("group is longer than 255 characters", e.getMessage(), "group");
            e = raises(CpicCommunicationException.class,
                    () -> CpicConnection.connectOverMS("127.0.0.1", "3900", null, null, false, 0, null, null, null));
            equal("group must not be null", e.getMessage(), "null group");
            e = raises(CpicCommunicationException.class,
                    () -> CpicConnection.connectToAS("127.0.0.1", "3300", "lu", "tp", true, 0, null, null, "lib"));
            equal("partnerZpcName must not be null", e.getMessage(), "Zpc partner");
            e = raises(CpicCommunicationException.class,
                    () -> CpicConnection.connectToAS("127.0.0.1", "3300", "lu", "tp", true, 0, repeat('o', 257), "p",
                            "lib"));
            equal("ownZpcName is longer than 256 characters", e.getMessage(), "own Zpc name");
        });

        t.run("ids, offsets and lengths outside their arrays", () -> {
            byte[] id = "NOSUCHID".getBytes(StandardCharsets.US_ASCII);
            byte[] data = new byte[10];
            int[][] ranges = {{-1, 1}, {0, 11}, {5, 6}, {0, -1}, {Integer.MAX_VALUE, 2}, {11, 0}};
            for (int[] r : ranges) {
                raises(ArrayIndexOutOfBoundsException.class, () -> CpicConnection.send(id, data, r[0], r[1]));
            }
            raises(ArrayIndexOutOfBoundsException.class, () -> CpicConnection.send(new byte[7], data, 0, 1));
            raises(ArrayIndexOutOfBoundsException.class, () -> CpicConnection.close(new byte[3]));
            raises(ArrayIndexOutOfBoundsException.class, () -> CpicConnection.cancel(new byte[0]));
            raises(ArrayIndexOutOfBoundsException.class,
                    () -> CpicConnection.receive(id, data, 0, new int[2], 0));
            raises(ArrayIndexOutOfBoundsException.class,
                    () -> CpicConnection.receive(id, data, 11, new int[3], 0));
            raises(ArrayIndexOutOfBoundsException.class,
                    () -> CpicConnection.receive(id, data, -1, new int[3], 0));
            raises(NullPointerException.class, () -> CpicConnection.send(null, data, 0, 1));
            raises(NullPointerException.class, () -> CpicConnection.receive(id, null, 0, new int[3], 0));
        });

        t.run("close of an unknown id, twice, gives 0", () -> {
            byte[] id = "NOSUCHID".getBytes(StandardCharsets.US_ASCII);
            equal(0, CpicConnection.close(id), "first");
            equal(0, CpicConnection.close(id), "second");
        });

        t.run("trace file, level and refusals", () -> {
            Path dir = Files.createDirectories(Paths.get("trace").toAbsolutePath());
            long pid = ProcessHandle.current().pid();
            Path file = dir.resolve("cpic_" + pid + "_trace.log");
            equal(20, CpicConnection.setTrace(4, dir + "/"), "level 4");
            equal(0, CpicConnection.getTraceLevel(), "level after 4");
            check(!Files.exists(file), "no file for level 4");
            equal(0, CpicConnection.setTrace(2, dir + "/"), "level 2");
            check(Files.exists(file), file + " exists");
            equal(2, CpicConnection.getTraceLevel(), "level 2 read");
            equal(20, CpicConnection.setTrace(3, null), "null directory");
            equal(20, CpicConnection.setTrace(3, "/" + repeat('d', 260)), "261 characters");
            equal(2, CpicConnection.getTraceLevel(), "level kept");
            equal(0, CpicConnection.setTrace(0, dir + "/"), "level 0");
            equal(0, CpicConnection.getTraceLevel(), "level 0 read");
        });

        t.exit();
    }
}
