package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;

import com.kuv.qum.jni.support.JniTest;
import com.kuv.qum.jni.support.Peer;
import java.util.Arrays;
import java.util.List;

/**
 * Protected conversations from Java: connectToAS with zpc true through the
 * test gateway in Zpc partner mode, whose partner program accepts as the
 * host service of the test realm (MIT krb5); blocks of 28000 bytes at
 * privacy and at integrity come back unchanged.
 */
public final class CpicConnectionZpcTest {
    private CpicConnectionZpcTest() {
    }

    private static final String MIT = "libgssapi_krb5.so.2";
    private static final String SERVICE = "s:host@localhost";

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        CpicConnection.init();
        String partner = System.getenv("ZPC_PARTNER");
        for (int level : new int[] {3, 2}) {
            final int qop = level;
            t.run("28000-byte blocks at QOP " + qop, () -> {
                try (Peer gw = Peer.zpcGateway("--partner", partner, "--lib", MIT, "--name", SERVICE, "--qop",
                        String.valueOf(qop), "--idle", "20")) {
                    byte[] id = CpicConnection.connectToAS("127.0.0.1", gw.port(), "lu1", "tp1", true, qop, null,
                            SERVICE, MIT);
                    check(id != null && id.length == 8, "8-byte id");
                    for (int round = 0; round < 2; round++) {
                        byte[] block = new byte[28000];
                        for (int i = 0; i < block.length; i++) {
                            block[i] = (byte) (i * 7 + round * 11 + qop);
                        }
                        equal(28000, CpicConnection.send(id, block, 0, block.length), "sent");
                        byte[] in = new byte[32000];
                        int[] status = new int[3];
                        equal(0, CpicConnection.receive(id, in, 0, status, 10000), "receive");
                        equal(28000, status[2], "length received");
                        check(Arrays.equals(block, Arrays.copyOf(in, 28000)), "block unchanged");
                    }
                    equal(0, CpicConnection.close(id), "close");
                    List<String> report = gw.finish(30);
                    String text = String.join("\n", report);
                    equal(0, gw.exitCode(), "gateway exit:\n" + text);
                    check(text.contains("init zpc") && text.contains("\nhs 1 ") && text.contains("\ndata 28000 "),
                            "handshake before the data:\n" + text);
                }
            });
        }
        t.exit();
    }
}
