package com.kuv.qum.jni;

import static com.kuv.qum.jni.support.JniTest.check;
import static com.kuv.qum.jni.support.JniTest.equal;
import static com.kuv.qum.jni.support.JniTest.raises;
import static com.kuv.qum.jni.support.JniTest.write;

import com.kuv.qum.jni.support.JniTest;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Natives called before init: their failures raise IOException all the same.
 * The environment names "stat" of the working directory in place of /proc/stat,
 * and the file is missing at first.
 */
public final class HardwarePerfMonBeforeInitTest {
    private HardwarePerfMonBeforeInitTest() {
    }

    public static void main(String[] args) throws Exception {
        JniTest t = new JniTest();
        Path stat = Paths.get("stat");

        t.run("getCPU before init raises IOException", () -> {
            equal("No such file or directory in fopen(/proc/stat)",
                raises(IOException.class, HardwarePerfMon::getCPU).getMessage(), "message");
        });

        t.run("the disc walk before init raises IOException", () -> {
            Path deep = Paths.get(".");
            for (int i = 0; i < 5; i++) {
                deep = deep.resolve(String.valueOf((char) ('a' + i)).repeat(250));
            }
            Files.createDirectories(deep);
            equal("Buffer overflow while traversing directory tree",
                raises(IOException.class, HardwarePerfMon::getUsedDiscSpace_inMB).getMessage(), "message");
            JniTest.deleteTree(Paths.get("a".repeat(250)));
        });

        t.run("figures that need no baseline work before init", () -> {
            check(HardwarePerfMon.getFreeDiscSpace_inMB() >= 0, "free disc space");
            equal(0, HardwarePerfMon.getUsedDiscSpace_inMB(), "used disc space");
        });

        t.run("init fails while /proc/stat is missing or malformed, then succeeds", () -> {
            equal("No such file or directory in fopen(/proc/stat)",
                raises(IOException.class, HardwarePerfMon::init).getMessage(), "missing");
            write(stat, "cpu 1 2 x\n");
            equal("Invalid format in /proc/stat",
                raises(IOException.class, HardwarePerfMon::init).getMessage(), "malformed");
            write(stat, "cpu 1 2 3 4\n");
            equal(4, HardwarePerfMon.init().length, "valid");
        });
        t.exit();
    }
}
