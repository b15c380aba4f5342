package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;

/** Every way of deleting a record through the natives, in a store in the working directory. */
public final class SecStoreAccessDeleteTest {
    private SecStoreAccessDeleteTest() {
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        // No directory: the working directory.
        SecStoreAccess.init(null);
        String[] ways = {"empty characters", "null characters", "empty bytes", "null bytes", "removeRecord"};
        for (int i = 0; i < ways.length; i++) {
            final int way = i;
            final String key = "TEST/DEL" + i;
            t.run("a delete by " + ways[i], () -> {
                SecStoreAccess.putBinaryRecord(key, new byte[] {1, 2});
                switch (way) {
                    case 0: SecStoreAccess.putRecord(key, new char[0]); break;
                    case 1: SecStoreAccess.putRecord(key, null); break;
                    case 2: SecStoreAccess.putBinaryRecord(key, new byte[0]); break;
                    case 3: SecStoreAccess.putBinaryRecord(key, null); break;
                    default: SecStoreAccess.removeRecord(key); break;
                }
                SecStoreAccessException e = raises(SecStoreAccessException.class,
                        () -> SecStoreAccess.getBinaryRecord(key));
                check(e.getMessage().contains("WRDT-4218"), "gone: " + e.getMessage());
                check(java.nio.file.Files.exists(java.nio.file.Paths.get("WRDT_QUM.DAT")), "store in the working dir");
            });
        }
        t.run("a delete of a missing record by an empty array is the store's not-found", () -> {
            SecStoreAccessException e = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.putRecord("TEST/DEL0", new char[0]));
            check(e.getMessage().contains("WRDT-4705: Record with key \"TEST/DEL0\" not found"), e.getMessage());
        });
        t.exit();
    }
}
