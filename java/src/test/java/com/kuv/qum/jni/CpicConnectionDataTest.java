package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.between;
import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import com.kuv.qum.jni.support.Peer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;

/**
 * Data of a conversation with the test gateway's echoing partner: sends in
 * chunks, receives into a part of a Java array, time-outs and cancel, the
 * partner's end with and without its message, close.
 */
public final class CpicConnectionDataTest {
    private CpicConnectionDataTest() {
    }

    static byte[] connect(Peer gw) throws Exception {
        return CpicConnection.connectToAS("127.0.0.1", gw.port(), "lu1", "tp1", false, 0, null, null, null);
    }

    static Peer echo(String... more) throws Exception {
        List<String> a = new ArrayList<>(Arrays.asList("--scenario", "conv", "--data", "echo", "--idle", "20"));
        a.addAll(Arrays.asList(more));
        return Peer.gateway(a.toArray(new String[0]));
    }

    static byte[] pattern(int n, int seed) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) {
            b[i] = (byte) (seed + i * 7);
        }
        return b;
    }

    /** The data lengths of the client's data requests the gateway saw. */
    static List<Integer> sentPieces(Peer gw) throws Exception {
        List<Integer> out = new ArrayList<>();
        for (byte[] m : gw.messages(0)) {
            int kind = m[1] & 0xFF;
            if (kind == 7 || kind == 8) {
                out.add(m.length - 80);
            } else if (kind == 203 || kind == 204) {
                int at = m.length - 8;
                int n = ((m[at] & 0xFF) << 24) | ((m[at + 1] & 0xFF) << 16) | ((m[at + 2] & 0xFF) << 8)
                        | (m[at + 3] & 0xFF);
                if (n > 0) {
                    out.add(n);
                }
            }
        }
        return out;
    }

    /** The partner ends at the first answer with these data bytes. */
    static Peer ending(String dataHex) throws Exception {
        return echo("--fault", "end", "--fault-at", "0", "--end-data", dataHex);
    }

    static String ebcdicWord(String upper) {
        StringBuilder sb = new StringBuilder();
        for (char c : upper.toCharArray()) {
            int code = c == ' ' ? 0x40 : c <= 'I' ? 0xC1 + (c - 'A') : c <= 'R' ? 0xD1 + (c - 'J') : 0xE2 + (c - 'S');
            sb.append(String.format("%02x", code));
        }
        return sb.toString();
    }

    /** The conversation ended, the gateway found no fault in what it received. */
    static void noFault(Peer gw, byte[] id) throws Exception {
        if (id != null) {
            CpicConnection.close(id);
        }
        gw.finish(20);
        equal(0, gw.exitCode(), "gateway exit (2: a fault in the bytes it received)");
    }

    static long openDescriptors() throws Exception {
        try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
            return fds.count();
        }
    }

    static final String FREE_HEADER = "c6d9c5c5" + "0000000000000000";

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        CpicConnection.init();

        t.run("60000 bytes go in pieces of 28000, 28000 and 4000 and come back whole", () -> {
            try (Peer gw = echo()) {
                byte[] id = connect(gw);
                byte[] data = pattern(60000, 3);
                equal(60000, CpicConnection.send(id, data, 0, data.length), "sent");
                // A buffer above what one receive may ask for still receives.
                byte[] buf = new byte[65536];
                int got = 0;
                for (int expect : new int[] {28000, 28000, 4000}) {
                    int[] status = new int[3];
                    equal(0, CpicConnection.receive(id, buf, 0, status, 10000), "receive");
                    equal(expect, status[2], "length");
                    check(Arrays.equals(Arrays.copyOfRange(data, got, got + expect), Arrays.copyOf(buf, expect)),
                            "bytes from " + got);
                    got += expect;
                }
                equal(0, CpicConnection.close(id), "close");
                equal("[28000, 28000, 4000]", sentPieces(gw).toString(), "pieces");
                noFault(gw, null);
            }
        });

        t.run("answers longer than the buffer come in pieces, every byte of them", () -> {
            int[] buffers = {27999, 28000, 30000, 31999, 32000, 1 << 20};
            for (int answer : new int[] {28000, 32000, 33968}) {
                // The gateway answers in pieces of its own size, whatever the receive asked for.
                try (Peer gw = echo("--conns", Integer.toString(buffers.length), "--max-answer",
                        Integer.toString(answer), "--ignore-requested", "--echo-times", "4", "--echo-vary")) {
                    for (int size : buffers) {
                        String what = "answers of " + answer + ", buffer of " + size;
                        byte[] id = connect(gw);
                        byte[] sent = pattern(answer / 2, size);
                        CpicConnection.send(id, sent, 0, sent.length);
                        byte[] want = new byte[4 * sent.length];
                        for (int k = 0; k < 4; k++) {
                            for (int i = 0; i < sent.length; i++) {
                                want[k * sent.length + i] = (byte) (sent[i] + k);
                            }
                        }
                        byte[] buf = new byte[size];
                        int step = Math.min(size, 32000);
                        byte[] got = new byte[want.length];
                        int at = 0;
                        for (int a = 0; a < 2; a++) {
                            for (int left = answer; left > 0;) {
                                int piece = Math.min(left, step);
                                left -= piece;
                                int[] status = new int[3];
                                Arrays.fill(buf, (byte) 0x5a);
                                equal(0, CpicConnection.receive(id, buf, 0, status, 10000), what + ": receive");
                                equal(piece, status[2], what + ": length, " + left + " left");
                                equal(left > 0 || a == 0 ? 3 : 2, status[0], what + ": data received");
                                equal(0, status[1], what + ": status received");
                                for (int i = piece; i < size; i++) {
                                    if (buf[i] != 0x5a) {
                                        check(false, what + ": byte " + i + " behind the piece written");
                                        break;
                                    }
                                }
                                System.arraycopy(buf, 0, got, at, piece);
                                at += piece;
                            }
                        }
                        check(Arrays.equals(want, got), what + ": the bytes differ");
                        equal(0, CpicConnection.close(id), what + ": close");
                    }
                    noFault(gw, null);
                }
            }
        });

        t.run("a range of the array goes, the echo lands at the offset, nothing else moves", () -> {
            try (Peer gw = echo()) {
                byte[] id = connect(gw);
                byte[] data = pattern(40, 11);
                equal(0, CpicConnection.send(id, data, 3, 0), "length 0");
                equal(20, CpicConnection.send(id, data, 7, 20), "sent");
                byte[] buf = new byte[64];
                Arrays.fill(buf, (byte) 0x55);
                int[] status = new int[3];
                equal(0, CpicConnection.receive(id, buf, 10, status, 10000), "receive");
                equal(20, status[2], "length");
                check(status[0] != 0, "data received");
                byte[] want = new byte[64];
                Arrays.fill(want, (byte) 0x55);
                System.arraycopy(data, 7, want, 10, 20);
                check(Arrays.equals(want, buf), "buffer " + Peer.hex(buf));
                equal(0, CpicConnection.close(id), "close");
                equal("[20]", sentPieces(gw).toString(), "only the 20 bytes were sent");
                noFault(gw, null);
            }
        });

        t.run("a time-out returns 10001, cancel gives 0, and the conversation goes on", () -> {
            try (Peer gw = echo()) {
                byte[] id = connect(gw);
                equal(25, CpicConnection.cancel(id), "cancel with nothing interrupted");
                int[] status = new int[3];
                byte[] buf = new byte[100];
                equal(CpicConnection.TIMEOUT, CpicConnection.receive(id, buf, 0, status, 200), "time-out");
                equal(0, CpicConnection.cancel(id), "cancel");
                byte[] data = "after the cancel".getBytes(StandardCharsets.US_ASCII);
                equal(data.length, CpicConnection.send(id, data, 0, data.length), "send");
                status = new int[3];
                equal(0, CpicConnection.receive(id, buf, 0, status, 10000), "receive");
                equal("after the cancel", new String(buf, 0, status[2], StandardCharsets.US_ASCII), "echo");
                equal(0, CpicConnection.close(id), "close");
                equal(0, CpicConnection.close(id), "close again");
                raises(CpicCommunicationException.class, () -> CpicConnection.receive(id, buf, 0, new int[3], 1000));
                noFault(gw, null);
            }
        });

        t.run("a gateway that floods or falls silent holds close and cancel no longer than their bound", () -> {
            long fds = openDescriptors();
            // The flood starts once the receive has timed out, and the close
            // comes when more pings wait than its drain reads.
            try (Peer gw = echo("--fault", "flood-ping", "--flood-delay", "0.6", "--idle", "30")) {
                byte[] id = connect(gw);
                CpicConnection.send(id, new byte[] {1}, 0, 1);
                equal(CpicConnection.TIMEOUT, CpicConnection.receive(id, new byte[100], 0, new int[3], 300),
                        "time-out");
                check(gw.awaitLine("piled 0", 60), "the gateway's flood");
                long start = System.nanoTime();
                equal(17, CpicConnection.close(id), "close: the drain given up (17)");
                between(0, 2500, (System.nanoTime() - start) / 1000000, "ms of the close");
                noFault(gw, null);
            }
            try (Peer gw = echo("--fault", "mute", "--idle", "30")) {
                byte[] id = connect(gw);
                CpicConnection.send(id, new byte[] {1}, 0, 1);
                equal(CpicConnection.TIMEOUT, CpicConnection.receive(id, new byte[100], 0, new int[3], 300),
                        "time-out");
                long start = System.nanoTime();
                equal(20, CpicConnection.cancel(id), "cancel without confirmation");
                between(280, 2800, (System.nanoTime() - start) / 1000000, "ms of the cancel (its time-out: 300)");
                raises(CpicCommunicationException.class,
                        () -> CpicConnection.receive(id, new byte[100], 0, new int[3], 1000));
                noFault(gw, null);
            }
            // The JVM's own threads may hold a descriptor for a moment; a
            // leaked socket stays.
            long now = openDescriptors();
            for (int i = 0; i < 50 && now > fds; ++i) {
                Thread.sleep(100);
                now = openDescriptors();
            }
            equal(fds, now, "descriptors");
        });

        t.run("status received 1: nothing is read, nothing is written", () -> {
            byte[] id = "ANYID001".getBytes(StandardCharsets.US_ASCII);
            byte[] buf = pattern(16, 1);
            int[] status = {7, 1, 9};
            equal(0, CpicConnection.receive(id, buf, 4, status, 0), "result");
            equal(new int[] {7, 1, 9}, status, "status");
            check(Arrays.equals(pattern(16, 1), buf), "buffer");
        });

        t.run("the partner's message: the word alone, its length in status[2]", () -> {
            try (Peer gw = ending(FREE_HEADER + ebcdicWord("  BROKEN  "))) {
                byte[] id = connect(gw);
                CpicConnection.send(id, new byte[] {1}, 0, 1);
                int[] status = new int[3];
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.receive(id, new byte[100], 0, status, 10000));
                equal("BROKEN", e.getMessage(), "text");
                equal(10, status[2], "length");
                noFault(gw, id);
            }
        });

        t.run("a 600-byte partner message gives 499 text bytes", () -> {
            StringBuilder text = new StringBuilder();
            for (int i = 0; i < 588; i++) {
                text.append("c1");
            }
            try (Peer gw = ending(FREE_HEADER + text)) {
                byte[] id = connect(gw);
                CpicConnection.send(id, new byte[] {1}, 0, 1);
                int[] status = new int[3];
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.receive(id, new byte[1000], 0, status, 10000));
                equal(499, e.getMessage().length(), "text length");
                check(e.getMessage().chars().allMatch(c -> c == 'A'), "text " + e.getMessage());
                equal(499, status[2], "length");
                noFault(gw, id);
            }
        });

        t.run("the partner's end with other data", () -> {
            try (Peer gw = ending("c1c2c3")) {
                byte[] id = connect(gw);
                CpicConnection.send(id, new byte[] {1}, 0, 1);
                int[] status = new int[3];
                byte[] buf = new byte[10];
                equal(CpicConnection.DEALLOCATED_NORMAL, CpicConnection.receive(id, buf, 2, status, 10000), "18");
                equal(3, status[2], "length");
                equal("0000c1c2c30000000000", Peer.hex(buf), "data at the offset");
                noFault(gw, id);
            }
            try (Peer gw = ending("c1c2")) {
                byte[] id = connect(gw);
                CpicConnection.send(id, new byte[] {1}, 0, 1);
                CpicCommunicationException e = raises(CpicCommunicationException.class,
                        () -> CpicConnection.receive(id, new byte[10], 0, new int[3], 10000));
                equal("Connection closed without message (CM_NO_DATA_RECEIVED)", e.getMessage(), "two bytes");
                noFault(gw, id);
            }
        });

        t.run("eight threads, a conversation each, 1000 messages each", () -> {
            final int threads = 8;
            final int messages = 1000;
            StringBuilder ids = new StringBuilder();
            for (int i = 0; i < threads; i++) {
                ids.append(i == 0 ? "" : ",").append(String.format("THREAD%02d", i));
            }
            try (Peer gw = echo("--conns", Integer.toString(threads), "--conv-ids", ids.toString())) {
                List<String> failures = java.util.Collections.synchronizedList(new ArrayList<>());
                List<Thread> all = new ArrayList<>();
                for (int n = 0; n < threads; n++) {
                    final int me = n;
                    Thread th = new Thread(() -> {
                        try {
                            byte[] id = connect(gw);
                            byte[] buf = new byte[256];
                            for (int i = 0; i < messages; i++) {
                                byte[] msg = ("thread " + me + " message " + i).getBytes(StandardCharsets.US_ASCII);
                                CpicConnection.send(id, msg, 0, msg.length);
                                int[] status = new int[3];
                                int rc = CpicConnection.receive(id, buf, 0, status, 10000);
                                String back = new String(buf, 0, status[2], StandardCharsets.US_ASCII);
                                if (rc != 0 || !back.equals(new String(msg, StandardCharsets.US_ASCII))) {
                                    failures.add("thread " + me + " message " + i + ": rc " + rc + ", " + back);
                                    return;
                                }
                            }
                            CpicConnection.close(id);
                        } catch (Exception e) {
                            failures.add("thread " + me + ": " + e);
                        }
                    });
                    th.start();
                    all.add(th);
                }
                for (Thread th : all) {
                    th.join();
                }
                check(failures.isEmpty(), failures.toString());
                noFault(gw, null);
            }
        });

        t.exit();
    }
}
