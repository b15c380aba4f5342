#!/usr/bin/env python3
"""pwvaultset run as a user runs it: a process in a fresh store directory,
its standard output compared byte for byte, its exit code; on a
pseudo-terminal for the prompted form; beside a holder of the store's lock
file; and installed into a prefix of its own.

Usage: test_pwvaultset.py TOOL BUILD_DIR [unittest arguments]"""
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

TOOL = None
BUILD = None

USAGE = (b"usage: \n"
         b"1. set password:  pwvaultset password [qumconfig_dir] \n"
         b"2. remove password:  pwvaultset -r [qumconfig_dir] \n"
         b"3. set password from standard input, the form that never shows it:  pwvaultset - [qumconfig_dir] \n")
INVALID = b"pwvaultset: Invalid password.\n"
GOT = b"password got, but it is secret.\n"
REMOVED = b"password removed.\n"
KEY = b"ZARVO_LINK/JAVA_KEYSTORE_PASSWORD"
# No run waits for anything that is not coming; this only ends a hang.
HANG = 120


def environment():
    env = dict(os.environ)
    # The tool must find the library by its own run path.
    env.pop("LD_LIBRARY_PATH", None)
    return env


def not_found(code):
    return b"WRDT-%d: Record with key \"%s\" not found in secure storage" % (code, KEY)


class Store(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pwvaultset-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tool(self, *args, stdin=b"", cwd=None, tool=None):
        p = subprocess.run([tool or TOOL] + list(args), input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=cwd or self.dir, env=environment(), timeout=HANG)
        return p.returncode, p.stdout, p.stderr

    def expect(self, args, code, out, stdin=b""):
        rc, got, err = self.run_tool(*args, stdin=stdin)
        self.assertEqual((rc, got), (code, out), "pwvaultset %r (stderr %r)" % (args, err))
        return err

    def stored(self):
        return os.path.exists(os.path.join(self.dir, "WRDT_QUM.DAT"))


class Arguments(Store):
    def test_usage_for_every_other_argument_count(self):
        for args in ([], ["a1234567", self.dir, "x"], ["-g", self.dir, "x"], ["-r", "a", "b", "c"]):
            self.expect(args, 1, USAGE)
        self.assertFalse(self.stored())

    def test_invalid_passwords_store_nothing(self):
        for password in ["a" * 7, "a" * 129, "-x", "ab", "", "g-"]:
            self.expect([password, self.dir], 1, INVALID)
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_piped_password_outside_the_length_range_is_refused(self):
        for line in [b"short77\n", b"", b"\n", b"\r\n", b"x" * 129 + b"\n", b"x" * 400]:
            self.expect(["-", self.dir], 1, INVALID, stdin=line)
        self.assertFalse(self.stored())


class Road(Store):
    def test_set_check_remove(self):
        rc, out, _ = self.run_tool("-g", self.dir)
        self.assertEqual(rc, 1)
        self.assertIn(not_found(4187), out)
        self.assertTrue(out.endswith(b"\n"))

        secret = "Eight888"
        err = self.expect([secret, self.dir], 0, b"")
        self.assertNotIn(secret.encode(), err)
        self.assertTrue(self.stored())
        self.expect(["-g", self.dir], 0, GOT)
        self.expect(["-r", self.dir], 0, REMOVED)

        rc, out, _ = self.run_tool("-g", self.dir)
        self.assertEqual(rc, 1)
        self.assertIn(not_found(4218), out)
        rc, out, _ = self.run_tool("-r", self.dir)
        self.assertEqual(rc, 1)
        self.assertIn(not_found(4705), out)

    def test_longest_password_and_the_working_directory(self):
        # No directory: the working directory.
        self.expect(["p" * 128], 0, b"")
        self.assertTrue(self.stored())
        self.expect(["-g"], 0, GOT)

    def test_nothing_of_the_library_runs_before_main_wipes_the_password(self):
        # The library's load hook leaves the CPI-C start to its first use,
        # which the store never makes: with the CPI-C trace switched on by
        # the environment, storing a password opens no trace.
        trace = tempfile.mkdtemp(prefix="pwvaultset-trace-")
        try:
            env = environment()
            env.update(CPIC_TRACE="2", CPIC_TRACE_DIR=trace + "/")
            p = subprocess.run([TOOL, "Eight888", self.dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, timeout=HANG)
            self.assertEqual((p.returncode, p.stdout), (0, b""), p.stderr)
            self.assertTrue(self.stored())
            self.assertEqual(os.listdir(trace), [])
        finally:
            shutil.rmtree(trace, ignore_errors=True)

    def test_piped_password_drops_its_line_end(self):
        # 128 characters and CR LF: valid only when both are dropped.
        self.expect(["-", self.dir], 0, b"", stdin=b"q" * 128 + b"\r\nsecond line\n")
        self.expect(["-g", self.dir], 0, GOT)


def read_until(fd, wanted, seen):
    """Reads the terminal into seen until wanted appears or it closes."""
    while wanted not in seen:
        ready, _, _ = select.select([fd], [], [], HANG)
        if not ready:
            raise AssertionError("terminal silent; so far %r" % bytes(seen))
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            return False
        if not chunk:
            return False
        seen += chunk
    return True


def drain(fd, seen):
    read_until(fd, b"\0never\0", seen)


class Terminal(Store):
    def echo(self, fd):
        return bool(termios.tcgetattr(fd)[3] & termios.ECHO)

    def prompted(self):
        """The tool on a new terminal, its prompt shown and echo off."""
        pid, fd = pty.fork()
        if pid == 0:
            os.environ.pop("LD_LIBRARY_PATH", None)
            os.execv(TOOL, [TOOL, "-", self.dir])
        seen = bytearray()
        # No look at the echo before the prompt: under load the tool may
        # already have switched it off.
        self.assertTrue(read_until(fd, b"Password: ", seen))
        # The echo goes off right after the prompt; wait for it.
        while self.echo(fd):
            select.select([], [], [], 0.01)
        return pid, fd, seen

    def finish(self, pid, fd, seen, typed):
        os.write(fd, typed)
        drain(fd, seen)
        _, status = os.waitpid(pid, 0)
        echo = self.echo(fd)
        os.close(fd)
        return status, echo

    def test_prompt_without_echo(self):
        pid, fd, seen = self.prompted()
        status, echo = self.finish(pid, fd, seen, b"TypedSecret1\n")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, bytes(seen))
        self.assertNotIn(b"TypedSecret1", bytes(seen))
        self.assertTrue(echo, "echo is on again")
        self.expect(["-g", self.dir], 0, GOT)

    def test_interrupt_restores_echo(self):
        pid, fd, seen = self.prompted()
        status, echo = self.finish(pid, fd, seen, b"half\x03")
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, status)
        self.assertTrue(echo, "echo is on again after the interrupt")
        self.assertFalse(self.stored())

    def test_empty_line_is_refused(self):
        pid, fd, seen = self.prompted()
        status, echo = self.finish(pid, fd, seen, b"\n")
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertIn(INVALID.rstrip(), bytes(seen))
        self.assertTrue(echo)
        self.assertFalse(self.stored())


class LockHolder(Store):
    def test_waiting_tool_keeps_no_password_in_its_command_line(self):
        lock = os.path.join(self.dir, "WRDT_QUM.LCK")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        # Held as the store's writers hold it: a descriptor lock on the file.
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, 0, 0, 0, 0))
        os.write(fd, b"RSecWrdtLock\x01\x01" + b"\0" * 56)
        secret = b"CmdLineSecret9"
        p = subprocess.Popen([TOOL, secret.decode(), self.dir], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=environment())
        try:
            args = []
            while p.poll() is None:
                with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                    args = f.read().split(b"\0")
                # Past the exec, and the argument already overwritten.
                if args[0] == TOOL.encode() and secret not in b"\0".join(args):
                    break
                select.select([], [], [], 0.01)
            self.assertIsNone(p.poll(), "the tool waits for the lock holder")
            self.assertEqual(args[-2], self.dir.encode())
            self.assertFalse(self.stored())
        finally:
            os.unlink(lock)
            os.close(fd)
        out, err = p.communicate(timeout=HANG)
        self.assertEqual((p.returncode, out), (0, b""), err)
        self.assertNotIn(secret, err)
        self.expect(["-g", self.dir], 0, GOT)


class Installed(Store):
    def test_installed_tool_runs_from_its_prefix(self):
        prefix = os.path.join(self.dir, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=HANG)
        tool = os.path.join(prefix, "bin", "pwvaultset")
        self.assertTrue(os.path.exists(os.path.join(prefix, "lib", "libkuvqum20jni.so")))
        store = os.path.join(self.dir, "store")
        os.mkdir(store)
        rc, out, err = self.run_tool("Installed1", store, tool=tool)
        self.assertEqual((rc, out), (0, b""), err)
        rc, out, err = self.run_tool("-g", store, tool=tool)
        self.assertEqual((rc, out), (0, GOT), err)


if __name__ == "__main__":
    TOOL, BUILD = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
