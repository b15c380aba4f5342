#!/usr/bin/env python3
"""Test gateway in Zpc partner mode: one protected conversation.

    gwzpc.py --partner PROGRAM --lib LIBRARY [--qop N] [--conv-id ID]
             [--register --target NAME]
             [--inject-open] [--stall] [--stall-at N] [--idle S]

Listens on 127.0.0.1 (port 0) and prints the port on its first line. The
partner side of the conversation is PROGRAM (tests/peers/zpcpartner.cpp, the
library's own Zpc acceptor with LIBRARY), started here and fed over a pipe;
the framing of the gateway requests and their byte checks are this script's
own. It takes one connection and serves:

- the connect request (answer with every accept bit), INIT (the id of
  --conv-id; "init zpc" when the request's info byte 2 has ZPC_INIT_PHASE),
  ALLOCATE (at once);
- handshake requests (type 203 with info byte 2 0x28): bytes 10, 26-27,
  30, 31, 48-51 and the trailer (token length, 34048) are checked; the token
  goes to the partner, whose answer frame comes back as the answer's data;
  "hs <n> <token length>" is printed. With --stall the handshake request
  number --stall-at (default 1) gets no answer;
- data requests (SEND_DATA, ASEND_DATA, KUV_SEND, AKUV_SEND with data): info
  byte 2 must have 0x08; the data is unwrapped by the partner ("data <plain
  length> <wrapped length> <sha256 of the plain data>") and wrapped again
  as the echo, which answers the next request that asks for data (RECEIVE
  or KUV_SEND with F_V_RECEIVE). With --inject-open the echo is a DATA_OPEN
  frame made by hand instead;
- DEALLOCATE: "dealloc <gateway code> <CPI-C code>".

With --register the connection is a registration (type 11, then the
512-byte block): the first accept request (209) gets a partner (207, an
856-byte message with a Zpc block asking for mode 1 at data byte 773, the
level of --qop at 774 and role 2, the acceptor, at 775). The partner program
then initiates towards --target: the first RECEIVE is answered with its
first token, every handshake request with its next token or, once its
context stands, with the data "PARTNER" wrapped.

Every request is printed as "msg <length> <hex of the first 80 bytes>".
Faults print "fault at <offset> (<field>): ..." and make the exit status 2.
It exits once the client closes ("closed"), or after --idle seconds.
"""
import argparse
import hashlib
import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwconnect  # noqa: E402  (framing and connect answer of the test gateway)
from gwconnect import recv_frame, send_frame, header, fault, say  # noqa: E402

SEND_DATA, ASEND_DATA, RECEIVE, DEALLOCATE = 7, 8, 9, 11
KUV_REGTP, KUV_ACCPTP = 207, 209
KUV_SEND, AKUV_SEND = 203, 204
ZPC_INIT_PHASE, GW_ZPC_ACTIVE = 0x20, 0x08
F_V_SEND_DATA, F_V_RECEIVE = 0x04, 0x08
ASKED = 34048


class Partner:
    def __init__(self, program, lib, qop, name, target=""):
        self.p = subprocess.Popen([program, lib, str(qop), name, target], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.p.stderr.readline().decode().strip()
        self.ready = line == "ready"
        if not self.ready:
            say(f"partner {line}")

    def call(self, op, data):
        self.p.stdin.write(op + struct.pack(">I", len(data)) + data)
        self.p.stdin.flush()
        (code, n1) = struct.unpack(">iI", self.p.stdout.read(8))
        first = self.p.stdout.read(n1)
        (n2,) = struct.unpack(">I", self.p.stdout.read(4))
        return code, first, self.p.stdout.read(n2)

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)


def check(msg, offset, field, want):
    got = msg[offset] if isinstance(want, int) else msg[offset:offset + len(want)]
    if got != want:
        fault(offset, field, got, want)


def answer(msg, data=b"", cpic_rc=0, info2=0):
    h = header(msg, cpic_rc)
    h[10] = info2
    struct.pack_into(">II", h, 52, 2 if data else 0, len(data))
    return bytes(h) + data


def serve(conn, peer, partner, args):
    req = recv_frame(conn)
    if req is None:
        say("no request")
        return
    gwconnect.check_request(req, peer[0], 11 if args.register else 3)
    send_frame(conn, gwconnect.answer_for(req, args))
    conv_id = args.conv_id.encode().ljust(8)[:8]
    if args.register and len(recv_frame(conn) or b"") != 512:
        fault(0, "block length", None, 512)
    arrived, started = False, False
    echoes = []
    handshakes = 0
    stalled = False
    while True:
        try:
            msg = recv_frame(conn)
        except (ConnectionError, socket.timeout):
            msg = None
        if msg is None:
            say("closed")
            return
        say(f"msg {len(msg)} {msg[:80].hex()}")
        if stalled:
            continue
        kind, info2, vector = msg[1], msg[10], msg[31]
        if args.register and kind == KUV_ACCPTP and not arrived:
            arrived = True
            h = header(msg, 0, 0, conv_id)
            h[1], h[10] = KUV_REGTP, ZPC_INIT_PHASE
            block = bytearray(776)
            block[0], block[773], block[774], block[775] = 1, 1, args.qop, 2
            send_frame(conn, bytes(h) + bytes(block))
            continue
        if args.register and kind == RECEIVE and arrived and not started:
            # The partner initiates: its first token answers the receive.
            started = True
            code, token, done = partner.call(b"O", b"PARTNER")
            say(f"initiate {code} {len(token)}")
            send_frame(conn, answer(msg, token, 0, GW_ZPC_ACTIVE | ZPC_INIT_PHASE))
            continue
        if kind == 1:
            if info2 & ZPC_INIT_PHASE:
                say("init zpc")
            send_frame(conn, bytes(header(msg, 0, 0, conv_id, 1)))
        elif kind == 5:
            send_frame(conn, bytes(header(msg)))
        elif kind == KUV_SEND and info2 & ZPC_INIT_PHASE:
            handshakes += 1
            for off, field, want in ((10, "info 2", 0x28), (26, "trailer length", b"\x00\x08"),
                                     (30, "info", 5), (31, "vector", 12),
                                     (48, "asked", struct.pack(">I", ASKED))):
                check(msg, off, field, want)
            token = msg[80:-8]
            (tlen, asked) = struct.unpack(">II", msg[-8:])
            if tlen != len(token) or len(msg) != len(token) + 88:
                fault(len(msg) - 8, "token length", tlen, len(token))
            if asked != ASKED:
                fault(len(msg) - 4, "trailer asked", asked, ASKED)
            say(f"hs {handshakes} {len(token)} {msg[40:48].decode(errors='replace')}")
            if args.stall and handshakes == args.stall_at:
                say("stalled")
                stalled = True
                continue
            code, back, plain = partner.call(b"I", token)
            if code != 0:
                say(f"partner input {code}")
            if started:
                # The initiating partner: its next token, or its data once done.
                code, frame, done = partner.call(b"O", b"PARTNER")
                if code != 0:
                    say(f"partner output {code}")
                info = GW_ZPC_ACTIVE if done == b"\x01" else GW_ZPC_ACTIVE | ZPC_INIT_PHASE
                send_frame(conn, answer(msg, frame, 0, info))
                continue
            send_frame(conn, answer(msg, back, 0, GW_ZPC_ACTIVE | ZPC_INIT_PHASE))
        elif kind in (SEND_DATA, ASEND_DATA, KUV_SEND, AKUV_SEND, RECEIVE):
            data = b""
            if kind in (SEND_DATA, ASEND_DATA):
                (n,) = struct.unpack(">I", msg[48:52])
                data = msg[80:80 + n]
            elif kind in (KUV_SEND, AKUV_SEND) and vector & F_V_SEND_DATA:
                data = msg[80:-8]
            if data:
                if not info2 & GW_ZPC_ACTIVE:
                    fault(10, "info 2 of wrapped data", info2, GW_ZPC_ACTIVE)
                code, back, plain = partner.call(b"I", data)
                say(f"data {len(plain)} {len(data)} {hashlib.sha256(plain).hexdigest()} {code}")
                if code == 0 and plain:
                    if args.inject_open:
                        code, frame, _ = partner.call(b"D", plain)
                    else:
                        code, frame, _ = partner.call(b"O", plain)
                    if code != 0:
                        say(f"partner output {code}")
                    echoes.append(frame)
            wants = kind == RECEIVE or (kind == SEND_DATA) or (kind == KUV_SEND and vector & F_V_RECEIVE)
            if kind == SEND_DATA:
                send_frame(conn, answer(msg))
            elif wants and echoes:
                send_frame(conn, answer(msg, echoes.pop(0), 0, GW_ZPC_ACTIVE))
        elif kind == DEALLOCATE:
            (cpic_rc, gw_rc) = struct.unpack(">ii", msg[32:40])
            say(f"dealloc {gw_rc} {cpic_rc}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--partner", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--qop", type=int, default=0)
    ap.add_argument("--name", default="")
    ap.add_argument("--conv-id", default="GW000001")
    ap.add_argument("--inject-open", action="store_true")
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--stall-at", type=int, default=1)
    ap.add_argument("--idle", type=float, default=20.0)
    ap.add_argument("--register", action="store_true")
    ap.add_argument("--target", default="")
    args = ap.parse_args()
    # What the connect answer of the test gateway reads.
    args.answer_len, args.hdr_version, args.accept, args.rc = None, 6, 0xFF, 0
    args.echo, args.einfo_hex, args.einfo_len = False, None, 0

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(args.idle)
    print(srv.getsockname()[1], flush=True)
    partner = Partner(args.partner, args.lib, args.qop, args.name, args.target)
    if not partner.ready:
        return 3
    try:
        conn, peer = srv.accept()
    except socket.timeout:
        say("no connection")
        return 3
    conn.settimeout(args.idle)
    try:
        serve(conn, peer, partner, args)
    finally:
        conn.close()
        partner.close()
    return 2 if gwconnect.faults else 0


if __name__ == "__main__":
    sys.exit(main())
