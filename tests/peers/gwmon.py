#!/usr/bin/env python3
"""Test gateway, monitor side.

    gwmon.py [--script ENTRIES] [--stat ok|fail|empty] [--cont ENTRIES]
             [--reg-answer HEX] [--conns N] [--idle S]

Listens on 127.0.0.1 (port 0) and prints the port on its first line. Every
connection gets a thread and a number (0, 1, ... in the order accepted);
messages are NI frames (4-byte big-endian length, then the payload). The
first message decides what the connection is:

- A 136-byte request block (byte 0 = 3, byte 1 = 9): a monitor connection.
  Every block is printed as "cmd <conn> <hex>" (bytes 56-135 must be zero).
  A READ_STATISTIC block (command 18) is answered as --stat says: "ok" a
  64-byte record, "fail" the connection is closed, "empty" an empty reply.
  Every other block takes the next entry of --script ("," between
  entries; none left: "-"):
    -        no answer
    n:N      a reply of N bytes, byte i = i mod 251
    x:HEX    a reply of these bytes
    e        an empty reply
    c        the connection is closed
    r        the connection is reset (printed as "reset <conn>")
    big      a reply of 10485761 bytes (one more than the client's buffer)
    part:N   the frame length N, then only half of the bytes
- A frame that begins "CONT": printed as "cont <conn> <hex>" (its length
  field must be its length) and answered by the next entry of --cont: "rc:N"
  the 12-byte answer with result N, "x:HEX" these bytes (none left: rc:0).
- A connect request of type 14 or 16 (64 or 136 bytes): printed as
  "connect <conn> <type>"; it gets a connect answer of its own length
  (header version 6, no echo, gateway code 0), then the 512-byte block of
  host and program follows ("block <conn> <program field, blanks cut>"),
  and the bytes of --reg-answer are sent (default 0001000200030004).

A connection ends with "closed <conn>". Faults print "fault ..." and make
the exit status 2. The script exits once --conns connections have ended,
or after --idle seconds (default 20) without any connection.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwconnect import recv_frame, send_frame, say  # noqa: E402  (NI framing of the test gateway)

state_lock = threading.Lock()
faults = []


def fault(conn, what, got, want):
    faults.append(what)
    say(f"fault at {conn} ({what}): got {got!r}, want {want!r}")


def take(entries):
    with state_lock:
        return entries.pop(0) if entries else None


def pattern(n):
    return bytes(i % 251 for i in range(n))


def answer_monitor(conn, index, block, args):
    """False when the connection is gone."""
    if block[56:] != bytes(80):
        fault(index, "block rest", block[56:].hex(), "zeros")
    if block[2] == 18:
        if args.stat == "fail":
            return False
        send_frame(conn, pattern(64) if args.stat == "ok" else b"")
        return True
    entry = take(args.script) or "-"
    if entry == "-":
        return True
    if entry == "e":
        send_frame(conn, b"")
    elif entry == "c":
        return False
    elif entry == "r":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        say(f"reset {index}")
        return False
    elif entry == "big":
        size = 10485761
        try:
            conn.sendall(struct.pack(">I", size))
            chunk = bytes(1 << 20)
            left = size
            while left > 0:
                conn.sendall(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
        except OSError:
            return False
    elif entry.startswith("part:"):
        n = int(entry[5:])
        conn.sendall(struct.pack(">I", n) + pattern(n // 2))
    elif entry.startswith("n:"):
        send_frame(conn, pattern(int(entry[2:])))
    elif entry.startswith("x:"):
        send_frame(conn, bytes.fromhex(entry[2:]))
    else:
        fault(index, "script entry", entry, "known")
    return True


def serve_monitor(conn, index, first, args):
    block = first
    while block is not None:
        if len(block) != 136 or block[0] != 3 or block[1] != 9:
            fault(index, "request block", block[:2].hex() + f"/{len(block)}", "0309/136")
            return
        say(f"cmd {index} {block.hex()}")
        if not answer_monitor(conn, index, block, args):
            return
        block = recv_frame(conn)


def serve_cont(conn, index, frame, args):
    say(f"cont {index} {frame.hex()}")
    if len(frame) < 8 or struct.unpack(">H", frame[6:8])[0] != len(frame):
        fault(index, "cont length", frame[6:8].hex(), len(frame))
    entry = take(args.cont) or "rc:0"
    if entry.startswith("x:"):
        send_frame(conn, bytes.fromhex(entry[2:]))
    else:
        send_frame(conn, b"CONT\x00\x01\x00\x00" + struct.pack(">i", int(entry[3:])))
    recv_frame(conn)


def serve_registration(conn, index, req, args):
    say(f"connect {index} {req[1]}")
    # The connect answer: header version 6, every accept bit, code 0, no echo.
    ans = bytearray(req)
    ans[20:24] = b"1100"
    ans[54] = 6
    ans[55] = 0xFF
    rc_at = 58 if len(req) == 64 else 130
    ans[rc_at:rc_at + 5] = bytes(5)
    send_frame(conn, bytes(ans))
    block = recv_frame(conn)
    if block is None or len(block) != 512:
        fault(index, "block length", None if block is None else len(block), 512)
        return
    say(f"block {index} {block[128:192].rstrip(b' ').decode('ascii', 'replace')}")
    send_frame(conn, bytes.fromhex(args.reg_answer))
    recv_frame(conn)


def serve(conn, index, args):
    try:
        first = recv_frame(conn)
        if first is None:
            pass
        elif first[:4] == b"CONT":
            serve_cont(conn, index, first, args)
        elif len(first) in (64, 136) and first[1] in (14, 16):
            serve_registration(conn, index, first, args)
        else:
            serve_monitor(conn, index, first, args)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        say(f"closed {index}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", default="")
    ap.add_argument("--stat", default="ok", choices=("ok", "fail", "empty"))
    ap.add_argument("--cont", default="")
    ap.add_argument("--reg-answer", default="0001000200030004")
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--idle", type=float, default=20.0)
    args = ap.parse_args()
    args.script = [e for e in args.script.split(",") if e]
    args.cont = [e for e in args.cont.split(",") if e]

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(0.1)
    print(srv.getsockname()[1], flush=True)
    threads = []
    last = time.monotonic()
    while len(threads) < args.conns:
        if any(t.is_alive() for t in threads):
            last = time.monotonic()
        elif time.monotonic() - last > args.idle:
            break
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        t = threading.Thread(target=serve, args=(conn, len(threads), args), daemon=True)
        threads.append(t)
        t.start()
    for t in threads:
        t.join(args.idle)
    srv.close()
    sys.exit(2 if faults else 0)


if __name__ == "__main__":
    main()
