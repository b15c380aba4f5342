package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;

import com.kuv.qum.jni.support.JniTest;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/** The disc space natives on trees below the working directory. */
public final class HardwarePerfMonDiscTest {
    private static final String OVERFLOW = "Buffer overflow while traversing directory tree";

    private HardwarePerfMonDiscTest() {
    }

    /** A file of the given size; sparse, so large sizes cost nothing. */
    private static Path file(Path path, long size) throws IOException {
        Files.createDirectories(path.toAbsolutePath().getParent());
        try (RandomAccessFile f = new RandomAccessFile(path.toFile(), "rw")) {
            f.setLength(size);
        }
        return path;
    }

    /** A chain of directories of the given name lengths below "."; returns the deepest. */
    private static Path chain(int... nameLengths) throws IOException {
        Path dir = Paths.get(".");
        char c = 'a';
        for (int n : nameLengths) {
            dir = dir.resolve(String.valueOf(c++).repeat(n));
        }
        Files.createDirectories(dir);
        return dir;
    }

    private static void clean() throws IOException {
        try (var entries = Files.list(Paths.get("."))) {
            for (Path p : (Iterable<Path>) entries::iterator) {
                JniTest.deleteTree(p);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        HardwarePerfMon.init();
        // Targets of links live outside the working directory.
        Path outside = Files.createTempDirectory("outside");

        t.run("an empty tree uses nothing", () -> {
            equal(0, HardwarePerfMon.getUsedDiscSpace_inMB(), "used MB");
        });

        t.run("sizes of files in all directories add up", () -> {
            for (String name : new String[] {"a/q", "a/b/q", "a/b/c/q", "d/q"}) {
                file(Paths.get(name), 512 << 10);
            }
            file(Paths.get("top"), 1000);
            equal(2, HardwarePerfMon.getUsedDiscSpace_inMB(), "4 x 512 KiB + 1000 bytes");
            clean();
        });

        t.run("symbolic links add nothing and are never followed", () -> {
            file(Paths.get("data/three"), 3 << 20);
            Path five = file(outside.resolve("five"), 5 << 20);
            file(outside.resolve("dir/seven"), 7 << 20);
            Files.createSymbolicLink(Paths.get("big"), five.toAbsolutePath());
            Files.createSymbolicLink(Paths.get("data/dirlink"), outside.resolve("dir").toAbsolutePath());
            Files.createSymbolicLink(Paths.get("data/loop"), Paths.get(".."));
            Files.createSymbolicLink(Paths.get("dangling"), Paths.get("nowhere"));
            equal(3, HardwarePerfMon.getUsedDiscSpace_inMB(), "used MB");
            clean();
        });

        t.run("a socket in the tree is a file, not a directory", () -> {
            file(Paths.get("two"), 2 << 20);
            try (ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
                server.bind(UnixDomainSocketAddress.of("sock"));
                check(Files.exists(Paths.get("sock")), "socket file made");
                equal(2, HardwarePerfMon.getUsedDiscSpace_inMB(), "used MB");
            }
            clean();
        });

        t.run("paths up to 1022 characters are walked, longer ones raise IOException", () -> {
            // "./" + four names of 200 + three "/" + "/" + the file name.
            Path deep = chain(200, 200, 200, 200);
            int room = 1022 - (2 + 4 * 200 + 4);
            Path last = file(deep.resolve("f".repeat(room)), 1 << 20);
            equal(1022, last.toString().length(), "path length");
            equal(1, HardwarePerfMon.getUsedDiscSpace_inMB(), "1022 characters");
            Files.move(last, deep.resolve("f".repeat(room + 1)));
            equal(OVERFLOW, raises(IOException.class, HardwarePerfMon::getUsedDiscSpace_inMB).getMessage(),
                "1023 characters");
            chain(250, 250, 250, 250, 250);
            equal(OVERFLOW, raises(IOException.class, HardwarePerfMon::getUsedDiscSpace_inMB).getMessage(),
                "a deeper directory");
            clean();
            equal(0, HardwarePerfMon.getUsedDiscSpace_inMB(), "walked again once the tree is gone");
        });

        t.run("free disc space stays within the total", () -> {
            long free = HardwarePerfMon.getFreeDiscSpace_inMB();
            check(free >= 0 && free <= HardwarePerfMon.init()[0], "free MB " + free);
        });
        JniTest.deleteTree(outside);
        t.exit();
    }
}
