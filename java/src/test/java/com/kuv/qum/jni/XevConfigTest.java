package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;

import com.kuv.qum.jni.support.JniTest;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;

/**
 * The four-eye check on real files, owners and modes (the tests run as
 * root, so files can be given to nobody), and service names.
 */
public final class XevConfigTest {
    private static final String UNTOUCHED = "untouched";
    private static final String OTHERS = "Other users in addition to owner have write permission for writeHexDump file.";
    private static int counter;

    private XevConfigTest() {
    }

    /** A fresh directory holding writeHexDump of the owner (uid), mode and content. */
    private static Path dirWith(int uid, String mode, String content) throws Exception {
        Path dir = Paths.get("d" + counter++).toAbsolutePath();
        Files.createDirectories(dir);
        Path file = dir.resolve("writeHexDump");
        Files.write(file, content.getBytes(StandardCharsets.US_ASCII));
        Files.setAttribute(file, "unix:uid", uid);
        Files.setPosixFilePermissions(file, PosixFilePermissions.fromString(mode));
        return dir;
    }

    private static void answer(Path dir, boolean prohibited, String reason, String what) {
        String[] r = {UNTOUCHED};
        boolean got = XevConfig.payloadTraceProhibited(dir.toString(), r);
        check(got == prohibited, what + ": expected " + prohibited + ", got " + got);
        equal(reason == null ? UNTOUCHED : reason, r[0], what + " reason");
    }

    /** A user other than this process's with its primary group, or null. */
    private static String[] userOfGroup(int gid, int ownUid) throws Exception {
        for (String line : Files.readAllLines(Paths.get("/etc/passwd"))) {
            String[] f = line.split(":");
            if (f.length > 3 && Integer.parseInt(f[3]) == gid && Integer.parseInt(f[2]) != ownUid) {
                return f;
            }
        }
        return null;
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        Path probe = Files.createFile(Paths.get("probe"));
        int ownUid = (Integer) Files.getAttribute(probe, "unix:uid");
        int ownGid = (Integer) Files.getAttribute(probe, "unix:gid");
        String ownName = Files.getOwner(probe).getName();
        int nobody = 65534;

        t.run("four-eye decisions", () -> {
            Path empty = Paths.get("empty").toAbsolutePath();
            Files.createDirectories(empty);
            answer(empty, false, null, "no file");
            answer(dirWith(ownUid, "rw-r--r--", "allowed=true\n"), true,
                    "Owner " + ownName + " of writeHexDump file has write permission for qum_config.ini.", "own user");
            answer(dirWith(nobody, "rw-r--r--", "allowed=true\n"), false, null, "nobody 0644");
            answer(dirWith(nobody, "rw-------", "allowed=true"), false, null, "nobody 0600");
            answer(dirWith(nobody, "rw-r--r--", "allowed=trueXYZ"), false, null, "first 12 bytes only");
            for (String mode : new String[] {"rw-rw-r--", "rw-r--rw-", "r--r--r--"}) {
                answer(dirWith(nobody, mode, "allowed=true"), true, OTHERS, "mode " + mode);
            }
            for (String content : new String[] {"allowed=false\n", "allowed=tru", " allowed=true", ""}) {
                answer(dirWith(nobody, "rw-r--r--", content), true, null, "content \"" + content + "\"");
            }
            answer(Paths.get("missing").toAbsolutePath(), false, null, "missing directory");
            answer(Files.createFile(Paths.get("plain")).toAbsolutePath(), true, null, "a plain file as directory");
        });

        t.run("a link named writeHexDump is never followed", () -> {
            Path allowed = dirWith(nobody, "rw-r--r--", "allowed=true\n");
            Path dir = Paths.get("linked").toAbsolutePath();
            Files.createDirectories(dir);
            Files.createSymbolicLink(dir.resolve("writeHexDump"), allowed.resolve("writeHexDump"));
            answer(dir, true, null, "link");
        });

        t.run("a user of the own group is refused as the owner", () -> {
            String[] user = userOfGroup(ownGid, ownUid);
            if (user == null) {
                System.out.println("    (no other user of group " + ownGid + " here)");
                return;
            }
            answer(dirWith(Integer.parseInt(user[2]), "rw-r--r--", "allowed=true"), true,
                    "Owner " + user[0] + " of writeHexDump file has write permission for qum_config.ini.", "own group");
        });

        t.run("service numbers and names", () -> {
            for (String s : new String[] {"3300", "65535"}) {
                String[] e = {UNTOUCHED};
                equal(Integer.parseInt(s), XevConfig.resolveService(s, e), s);
                equal(UNTOUCHED, e[0], s + " error");
            }
            List<String> services = Files.readAllLines(Paths.get("/etc/services"));
            for (String line : services) {
                String[] f = line.split("\\s+");
                if (f.length >= 2 && !line.startsWith("#") && f[1].endsWith("/tcp")) {
                    String[] e = {UNTOUCHED};
                    equal(Integer.parseInt(f[1].substring(0, f[1].indexOf('/'))), XevConfig.resolveService(f[0], e),
                            f[0]);
                    equal(UNTOUCHED, e[0], f[0] + " error");
                    break;
                }
            }
        });

        t.run("services that give -1 and a text", () -> {
            String[] e = {UNTOUCHED};
            equal(-1, XevConfig.resolveService(null, e), "null");
            equal("Missing required input \"service\".", e[0], "null text");
            equal(-1, XevConfig.resolveService("", e), "empty");
            equal("Required input \"service\" is empty.", e[0], "empty text");
            String name = "no-such-service-kuv";
            equal(-1, XevConfig.resolveService(name, e), "unknown");
            check(e[0] != null && e[0].indexOf('\0') < 0, "no NUL in \"" + e[0] + "\"");
            check(e[0].contains(name) || e[0].contains("NIESERV_UNKNOWN"), "names the service: " + e[0]);
        });
        t.exit();
    }
}
