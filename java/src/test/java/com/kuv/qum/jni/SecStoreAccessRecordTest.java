package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

/** The secure store natives in a fresh store below the working directory. */
public final class SecStoreAccessRecordTest {
    private static final String LAYER_KEY_TEXT = "putRecord: Invalid key (NULL or too long).";

    private SecStoreAccessRecordTest() {
    }

    private static String repeat(char c, int n) {
        char[] a = new char[n];
        Arrays.fill(a, c);
        return new String(a);
    }

    private static void contains(String text, String part, String what) {
        check(text != null && text.contains(part), what + ": \"" + text + "\" lacks \"" + part + "\"");
    }

    private static void bytes(byte[] expected, byte[] actual, String what) {
        check(Arrays.equals(expected, actual), what + ": expected " + Arrays.toString(expected) + ", got "
                + Arrays.toString(actual));
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        Path store = Paths.get("store").toAbsolutePath();
        Path other = Paths.get("other").toAbsolutePath();
        Files.createDirectories(store);
        Files.createDirectories(other);

        t.run("a directory of 1024 characters is refused and configures nothing", () -> {
            IllegalArgumentException e = raises(IllegalArgumentException.class,
                    () -> SecStoreAccess.init(other + "/" + repeat('d', 1024)));
            equal("Invalid directory.", e.getMessage(), "message");
            SecStoreAccess.init(store.toString());
            SecStoreAccess.init(other.toString());
        });

        t.run("a read before any data file names the missing file's record", () -> {
            SecStoreAccessException e = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.getRecord("TEST/NONE"));
            contains(e.getMessage(), "WRDT-4187: Record with key \"TEST/NONE\" not found in secure storage", "text");
            SecStoreAccessException g = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.getBinaryRecord("TEST/NONE"));
            contains(g.getMessage(), "WRDT-4187", "binary read");
        });

        t.run("two characters are stored as four bytes, low byte first", () -> {
            SecStoreAccess.putRecord("TEST/TEXT", new char[] {'A', '\u20AC'});
            bytes(new byte[] {0x41, 0x00, (byte) 0xAC, 0x20}, SecStoreAccess.getBinaryRecord("TEST/TEXT"), "bytes");
            check(Arrays.equals(new char[] {'A', '\u20AC'}, SecStoreAccess.getRecord("TEST/TEXT")), "characters");
        });

        t.run("the second init with another directory changed nothing", () -> {
            check(Files.exists(store.resolve("WRDT_QUM.DAT")), "data file in the first directory");
            try (java.util.stream.Stream<Path> s = Files.list(other)) {
                equal(0, s.count(), "files in the other directory");
            }
        });

        t.run("a missing record: not-found texts of read and delete", () -> {
            SecStoreAccessException e = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.getRecord("TEST/NONE"));
            contains(e.getMessage(), "WRDT-4218: Record with key \"TEST/NONE\" not found in secure storage", "read");
            SecStoreAccessException d = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.removeRecord("TEST/NONE"));
            contains(d.getMessage(), "WRDT-4705: Record with key \"TEST/NONE\" not found in secure storage", "delete");
        });

        t.run("an odd byte length reads as (n - 1) / 2 characters", () -> {
            byte[] five = {1, 2, 3, 4, 5};
            SecStoreAccess.putBinaryRecord("TEST/ODD", five);
            bytes(five, SecStoreAccess.getBinaryRecord("TEST/ODD"), "bytes");
            char[] c = SecStoreAccess.getRecord("TEST/ODD");
            check(Arrays.equals(new char[] {0x0201, 0x0403}, c), "characters " + Arrays.toString(c));
            SecStoreAccess.putBinaryRecord("TEST/ODD", new byte[] {7});
            equal(0, SecStoreAccess.getRecord("TEST/ODD").length, "one byte");
            bytes(new byte[] {7}, SecStoreAccess.getBinaryRecord("TEST/ODD"), "one byte as bytes");
        });

        t.run("a null or empty key is an invalid argument in every record native", () -> {
            for (String key : new String[] {null, ""}) {
                JniTest.Body[] calls = {
                    () -> SecStoreAccess.putRecord(key, new char[] {'x'}),
                    () -> SecStoreAccess.putBinaryRecord(key, new byte[] {1}),
                    () -> SecStoreAccess.removeRecord(key),
                    () -> SecStoreAccess.getRecord(key),
                    () -> SecStoreAccess.getBinaryRecord(key),
                };
                for (JniTest.Body call : calls) {
                    equal("Invalid key.", raises(IllegalArgumentException.class, call).getMessage(), "message");
                }
            }
        });

        t.run("1023 characters reach the store, 1024 and 3000 are refused by the layer", () -> {
            SecStoreAccessException e = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.putRecord(repeat('K', 1023), new char[] {'x'}));
            contains(e.getMessage(), "WRDT-4530", "the store's own key rule");
            SecStoreAccessException r = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.getBinaryRecord(repeat('K', 1023)));
            contains(r.getMessage(), "WRDT-4218", "a read of 1023");
            for (int n : new int[] {1024, 3000}) {
                String key = repeat('K', n);
                JniTest.Body[] calls = {
                    () -> SecStoreAccess.putRecord(key, new char[] {'x'}),
                    () -> SecStoreAccess.putBinaryRecord(key, null),
                    () -> SecStoreAccess.removeRecord(key),
                    () -> SecStoreAccess.getRecord(key),
                    () -> SecStoreAccess.getBinaryRecord(key),
                };
                for (JniTest.Body call : calls) {
                    equal(LAYER_KEY_TEXT, raises(SecStoreAccessException.class, call).getMessage(), "length " + n);
                }
            }
        });

        t.run("a key character keeps its low byte; U+0100 ends the key", () -> {
            // U+0141 has the low byte 0x41, 'A'.
            SecStoreAccess.putBinaryRecord("TEST/K\u0141", new byte[] {11});
            bytes(new byte[] {11}, SecStoreAccess.getBinaryRecord("TEST/KA"), "stored under its low byte");
            SecStoreAccess.putBinaryRecord("TEST/KB\u0100IGNORED", new byte[] {12});
            bytes(new byte[] {12}, SecStoreAccess.getBinaryRecord("TEST/KB"), "cut at U+0100");
            bytes(new byte[] {12}, SecStoreAccess.getBinaryRecord("TEST/KB\u0100ANY"), "read the same way");
            equal(LAYER_KEY_TEXT,
                    raises(SecStoreAccessException.class, () -> SecStoreAccess.getRecord("\u0100TEST/KB")).getMessage(),
                    "a key that ends at once");
        });

        t.run("65536 bytes round trip, 65537 are too long", () -> {
            byte[] big = new byte[65536];
            for (int i = 0; i < big.length; i++) {
                big[i] = (byte) (i * 31 + 7);
            }
            SecStoreAccess.putBinaryRecord("TEST/BIG", big);
            bytes(big, SecStoreAccess.getBinaryRecord("TEST/BIG"), "round trip");
            equal(32768, SecStoreAccess.getRecord("TEST/BIG").length, "as characters");
            SecStoreAccessException e = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.putBinaryRecord("TEST/BIG", new byte[65537]));
            contains(e.getMessage(), "WRDT-5300: Record data for key \"TEST/BIG\" is longer than the permitted length"
                    + " of 65536 characters/bytes", "text");
            SecStoreAccessException c = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.putRecord("TEST/BIG", new char[32769]));
            contains(c.getMessage(), "WRDT-5300", "characters count twice");
            equal(65536, SecStoreAccess.getBinaryRecord("TEST/BIG").length, "the old value stays");
        });

        t.run("the store's key rules for a stored record reach Java", () -> {
            SecStoreAccessException e = raises(SecStoreAccessException.class,
                    () -> SecStoreAccess.putRecord("lower/case", new char[] {'x'}));
            contains(e.getMessage(), "WRDT-4565", "text");
        });
        t.exit();
    }
}
