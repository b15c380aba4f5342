#!/usr/bin/env python3
"""Test gateway, registration side: connections of type 11, 14 and 16.

    gwreg.py [--conns N] [--answer-hex HEX] [--arrivals EVENTS] [--idle S]

Listens on 127.0.0.1 (port 0) and prints the port on its first line. It
takes up to --conns connections one after the other (default 1). Each one
starts with the connect request (checked as the plain test gateway checks
it; printed as "connect <type>") and its answer, then the 512-byte block of
host and program ("block <hex of the host and program fields>", faults
for a wrong length, 7-bit text or a rest other than blanks).

- Types 14 and 16 (count, cancel): the answer is the bytes of --answer-hex
  (default 8 bytes 0001000200030004); the script then waits for the close.
- Type 11 (register): every request is printed as "msg <conn> <hex of the
  first 80 bytes>". The n-th accept request (209) of the script's run gets
  the n-th event of --arrivals (";" between events; none left: nothing):
  "p:<total length>:<flags>:<conversation id>" a partner arrives (207; the
  flags z = Zpc block, d = distributed-trace block, s = streaming; the data
  is zero bytes, the DT block behind the Zpc block carries version 1 and
  creator "GWREGDT "), "c:<code>" a cancel (211 with the gateway code),
  "g" a ping (206) alone, "n" nothing. After a partner arrived, a RECEIVE
  (9) is answered with the data "PARTNER". Flag t: the partner's trace
  level 3 in header byte 11; flag x: the connection is reset right after
  the partner's message. --zpc-block MODE,QOP,ROLE[,LIBRARY] fills the
  Zpc block (mode at data byte 773, level 774, role 775, the library at
  516, partner name "p:partner" at 2).

- Type 3 (a program the gateway started, --started IDX): the connect
  request must carry the connection index IDX; it is printed as
  "started <caller bytes>", no block follows, and the program is the
  partner's at once: a RECEIVE is answered with the data "PARTNER".

Every connection ends with "closed <conn>". Faults print "fault at ..."
and make the exit status 2. It exits after --conns connections or --idle
seconds without one.
"""
import argparse
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwconnect  # noqa: E402  (framing, connect checks and answer of the test gateway)
from gwconnect import recv_frame, send_frame, fault, say  # noqa: E402


def check_block(block):
    if block is None or len(block) != 512:
        fault(0, "block length", None if block is None else len(block), 512)
        return
    for off, size, name in ((0, 128, "block host"), (128, 64, "block program")):
        if any(b < 0x20 or b > 0x7E for b in block[off:off + size]):
            fault(off, name, block[off:off + size].hex(), "7-bit text")
    if block[192:] != b" " * 320:
        fault(192, "block rest", block[192:].hex(), "blanks")
    say("block " + block[:192].rstrip(b" ").hex())


KUV_PING, KUV_REGTP, KUV_ACCPTP, KUV_CANCTP, RECEIVE = 206, 207, 209, 211, 9
events_lock = threading.Lock()


def next_event(args):
    with events_lock:
        return args.events.pop(0) if args.events else "n"


def arrival(req, event, args):
    parts = event.split(":")
    h = gwconnect.header(req)
    if parts[0] == "c":
        h[1] = KUV_CANCTP
        struct.pack_into(">i", h, 36, int(parts[1]))
        return bytes(h)
    if parts[0] == "g":
        h[1] = KUV_PING
        return bytes(h)
    total, flags, conv_id = int(parts[1]), parts[2], parts[3].encode().ljust(8)[:8]
    h[1] = KUV_REGTP
    h[40:48] = conv_id
    if "z" in flags:
        h[10] |= 0x20
    if "d" in flags:
        h[16] |= 0x80
    if "s" in flags:
        h[21] |= 0x02
    if "t" in flags:
        h[11] = 3
    data = bytearray(max(total - 80, 0))
    if "z" in flags and args.zpc_block:
        block = bytearray(776)
        fields = args.zpc_block.split(",")
        block[0] = 1
        block[2:11] = b"p:partner"
        block[773], block[774], block[775] = (int(v) for v in fields[:3])
        if len(fields) > 3:
            lib = fields[3].encode()[:256]
            block[516:516 + len(lib)] = lib
        data[:776] = block[: len(data)]
    if "d" in flags:
        at = 776 if "z" in flags else 0
        dt = b"\x01GWREGDT " + bytes(range(32)) + b"\x00\x00\x00\x01"
        data[at:at + 45] = dt[: max(0, min(45, len(data) - at))]
    return bytes(h) + bytes(data)


def serve(conn, peer, index, args):
    req = recv_frame(conn)
    if req is None:
        say(f"closed {index}")
        return
    conn_type = req[1]
    say(f"connect {conn_type}")
    started = args.started is not None
    if conn_type not in ((3,) if started else (11, 14, 16)):
        fault(1, "connect type", conn_type, "3" if started else "11, 14 or 16")
    gwconnect.check_request(req, peer[0], conn_type, args.started if started else -1)
    send_frame(conn, gwconnect.answer_for(req, args))
    if started:
        say("started " + req[46:54].decode("ascii", "replace"))
    else:
        check_block(recv_frame(conn))
    if conn_type in (14, 16):
        send_frame(conn, bytes.fromhex(args.answer_hex))
    partner = started
    while True:
        msg = recv_frame(conn)
        if msg is None:
            break
        say(f"msg {index} {msg[:80].hex()}")
        if conn_type not in (3, 11) or len(msg) < 80:
            continue
        if msg[1] == KUV_ACCPTP:
            event = next_event(args)
            if event != "n":
                send_frame(conn, arrival(msg, event, args))
                partner = event.startswith("p")
                if partner and "x" in event.split(":")[2]:
                    # The gateway goes away right behind the partner.
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn.close()
                    break
        elif msg[1] == RECEIVE and partner:
            h = gwconnect.header(msg)
            data = b"PARTNER"
            struct.pack_into(">II", h, 52, 2, len(data))
            send_frame(conn, bytes(h) + data)
    say(f"closed {index}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--answer-hex", default="0001000200030004")
    ap.add_argument("--arrivals", default="")
    ap.add_argument("--idle", type=float, default=20.0)
    ap.add_argument("--started", type=int)
    ap.add_argument("--zpc-block")
    args = ap.parse_args()
    args.events = [e for e in args.arrivals.split(";") if e]
    # What the connect answer of the test gateway reads.
    args.answer_len, args.hdr_version, args.accept, args.rc = None, 6, 0xFF, 0
    args.echo, args.einfo_hex, args.einfo_len = False, None, 0

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(args.idle)
    print(srv.getsockname()[1], flush=True)
    def run(conn, peer, index):
        conn.settimeout(args.idle)
        try:
            serve(conn, peer, index, args)
        except (socket.timeout, ConnectionError):
            say(f"closed {index}")
        finally:
            conn.close()

    threads = []
    for index in range(args.conns):
        try:
            conn, peer = srv.accept()
        except socket.timeout:
            say("no connection")
            return 3
        t = threading.Thread(target=run, args=(conn, peer, index))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return 2 if gwconnect.faults else 0


if __name__ == "__main__":
    sys.exit(main())
