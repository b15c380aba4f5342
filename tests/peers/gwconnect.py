#!/usr/bin/env python3
"""Test gateway for the connect exchange.

Listens on 127.0.0.1 or ::1 (port 0), prints the port on its first line,
takes one connection, reads the connect request (NI framing: 4-byte
big-endian length, then the payload), checks its layout, answers as the
scenario says and exits. Every layout fault is printed with its offset and
field and makes the exit status 2; a missing step of the client gives 3.
The request is printed as "request <hex>" for the test to compare.

Scenario "conv" serves whole conversations: it takes --conns connections
(one thread each), answers the connect request, then prints every further
request as "msg <connection> <hex>" and answers INIT (the conversation id
of --conv-ids, connection index = connection number + 1, streaming
confirmed when asked for), ALLOCATE (as --alloc says: at once, after a
delay with optional pings, refused with error information, or a close),
KUV_SYNC and EXTRACT_TP_NAME; other requests get no answer. It prints
"closed <connection>" when the client closes and exits once all are closed.
"""
import threading
import argparse
import socket
import struct
import sys
import time

faults = []


def fault(offset, field, got, want):
    faults.append((offset, field, got, want))
    print(f"fault at {offset} ({field}): got {got!r}, want {want!r}", flush=True)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_frame(conn):
    head = recv_exact(conn, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    return recv_exact(conn, length)


def send_frame(conn, payload):
    conn.sendall(struct.pack(">I", len(payload)) + payload)


def check_request(req, peer_ip, conn_type):
    version = req[0]
    want_len = {2: 64, 3: 136}.get(version)
    if want_len is None:
        fault(0, "version", version, "2 or 3")
        return
    if len(req) != want_len:
        fault(len(req), "length", len(req), want_len)
        return
    if req[1] != conn_type:
        fault(1, "connect type", req[1], conn_type)
    if version == 2:
        if req[2:6] != socket.inet_aton(peer_ip):
            fault(2, "own IPv4", req[2:6].hex(), socket.inet_aton(peer_ip).hex())
    for off, size, name in ((6, 4, "zero"), (24, 5, "zero")):
        if req[off:off + size] != bytes(size):
            fault(off, name, req[off:off + size].hex(), "00" * size)
    for off, size, name in ((10, 10, "program"), (30, 8, "host"), (38, 8, "program 8"), (46, 8, "caller")):
        field = req[off:off + size]
        if any(b < 0x20 or b > 0x7E for b in field):
            fault(off, name, field.hex(), "7-bit text")
    if req[20:24] != b"1100":
        fault(20, "code page", req[20:24], b"1100")
    for off, want, name in ((29, 6, "accept 2"), (54, 6, "header version"), (55, 0xCB, "accept"),
                            (56, 0xFF, "value"), (57, 0xFF, "value")):
        if req[off] != want:
            fault(off, name, req[off], want)
    if version == 3:
        if req[2:6] != bytes(4):
            fault(2, "own IPv4", req[2:6].hex(), "00000000")
        node = socket.inet_pton(socket.AF_INET6, peer_ip)
        if req[58:74] != node:
            fault(58, "node address", req[58:74].hex(), node.hex())
        if req[74:136] != bytes(62):
            fault(74, "zero", req[74:136].hex(), "00" * 62)


def answer_for(req, args):
    size = args.answer_len if args.answer_len is not None else len(req)
    ans = bytearray(max(size, len(req)))
    ans[20:24] = b"4103"
    ans[29] = 0x07
    ans[54] = args.hdr_version
    ans[55] = args.accept
    rc_off = 58 if req[0] == 2 else 130
    struct.pack_into(">i", ans, rc_off, args.rc)
    ans[rc_off + 4] = 1 if args.echo else 0
    ans = bytes(ans[:size])
    if args.einfo_len:
        ans += bytes.fromhex(args.einfo_hex or "").ljust(args.einfo_len, b"\0")[: args.einfo_len]
    return ans


KUV_PING = 206
out_lock = threading.Lock()


def say(text):
    with out_lock:
        print(text, flush=True)


def header(req, cpic_rc=0, gw_rc=0, conv_id=None, conn_idx=None):
    h = bytearray(80)
    h[0] = 6
    h[1] = req[1] if req else 0
    h[2] = req[2] if req else 0
    struct.pack_into(">ii", h, 32, cpic_rc, gw_rc)
    h[40:48] = conv_id if conv_id is not None else (req[40:48] if req else b" " * 8)
    if conn_idx is not None:
        struct.pack_into(">h", h, 78, conn_idx)
    elif req:
        h[78:80] = req[78:80]
    return h


def serve_conversation(conn, peer, index, args):
    req = recv_frame(conn)
    if req is None:
        say(f"no request {index}")
        return
    check_request(req, peer[0], 3)
    send_frame(conn, answer_for(req, args))
    conv_ids = args.conv_ids.split(",")
    conv_id = conv_ids[min(index, len(conv_ids) - 1)].encode().ljust(8)[:8]
    while True:
        try:
            msg = recv_frame(conn)
        except (ConnectionError, socket.timeout):
            msg = None
        if msg is None:
            say(f"closed {index}")
            return
        say(f"msg {index} {msg.hex()}")
        kind = msg[1] if len(msg) > 1 else -1
        if kind == 1:
            ans = header(msg, args.init_rc, 0, conv_id, index + 1)
            if len(msg) > 80 + 32 and msg[80 + 32] == 1:
                ans[21] |= 0x02
            send_frame(conn, bytes(ans))
        elif kind == 5:
            if not allocate(conn, msg, args):
                say(f"closed {index}")
                return
        elif kind == 205:
            send_frame(conn, bytes(header(msg)))
        elif kind == 25:
            name = args.tp_name.encode()
            ans = header(msg)
            struct.pack_into(">i", ans, 48, len(name))
            send_frame(conn, bytes(ans) + name)


def allocate(conn, msg, args):
    mode, _, value = args.alloc.partition(":")
    if mode in ("fin", "reset"):
        if mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return False
    if mode == "delay":
        end = time.monotonic() + int(value) / 1000.0
        while time.monotonic() < end:
            step = min(end - time.monotonic(), args.ping_ms / 1000.0 if args.ping_ms else 1.0)
            time.sleep(max(step, 0))
            if args.ping_ms and time.monotonic() < end:
                ping = header(None)
                ping[1] = KUV_PING
                try:
                    send_frame(conn, bytes(ping))
                except OSError:
                    return False  # the client gave up and closed
    if mode == "refuse":
        einfo = bytes.fromhex(args.einfo_hex or "")
        ans = header(msg, 1, 457)
        if einfo:
            ans[30] |= 0x10
        send_frame(conn, bytes(ans) + einfo)
        return True
    ans = header(msg)
    if args.codepage:
        ans[16] |= 0x01
        ans[69:73] = args.codepage.encode()[:4]
    send_frame(conn, bytes(ans))
    return True


def serve_conversations(srv, args):
    threads = []
    for index in range(args.conns):
        try:
            conn, peer = srv.accept()
        except socket.timeout:
            say("no connection")
            return 3
        conn.settimeout(args.idle)
        t = threading.Thread(target=serve_conversation, args=(conn, peer, index, args), daemon=True)
        t.start()
        threads.append((t, conn))
    for t, conn in threads:
        t.join(args.idle)
        conn.close()
    return 2 if faults else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--scenario", default="answer", choices=["answer", "silent", "check", "info", "conv"])
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--conv-ids", default="GW000001")
    ap.add_argument("--alloc", default="ok")
    ap.add_argument("--ping-ms", type=int, default=0)
    ap.add_argument("--codepage")
    ap.add_argument("--init-rc", type=int, default=0)
    ap.add_argument("--tp-name", default="kuvdp01")
    ap.add_argument("--counts", default="0,0")
    ap.add_argument("--answer-len", type=int)
    ap.add_argument("--hdr-version", type=int, default=6)
    ap.add_argument("--accept", type=lambda v: int(v, 0), default=0xFF)
    ap.add_argument("--rc", type=int, default=0)
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("--einfo-hex")
    ap.add_argument("--einfo-len", type=int, default=0)
    ap.add_argument("--idle", type=float, default=20.0)
    ap.add_argument("--type", type=int, default=3)
    args = ap.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, 0))
    srv.listen(8)
    srv.settimeout(args.idle)
    print(srv.getsockname()[1], flush=True)
    if args.scenario == "conv":
        return serve_conversations(srv, args)
    try:
        conn, peer = srv.accept()
    except socket.timeout:
        print("no connection", flush=True)
        return 3
    conn.settimeout(args.idle)
    req = recv_frame(conn)
    if req is None:
        print("no request", flush=True)
        return 3
    print("request " + req.hex(), flush=True)
    if args.scenario in ("check", "info"):
        want_type = 1 if args.scenario == "check" else 8
        if len(req) != 136:
            fault(len(req), "length", len(req), 136)
        elif req[0] != 3 or req[1] != want_type or req[2:] != bytes(134):
            fault(0, "check/info request", req[:2].hex(), f"03{want_type:02x} and zeros")
        if args.scenario == "info":
            size = args.answer_len if args.answer_len is not None else 136
            ans = bytearray(size)
            tcp, sna = (int(v) for v in args.counts.split(","))
            if size >= 6:
                struct.pack_into(">HH", ans, 2, tcp & 0xFFFF, sna & 0xFFFF)
            send_frame(conn, bytes(ans))
        if conn.recv(1) != b"":
            print("client did not close", flush=True)
            return 3
        print("closed", flush=True)
        return 2 if faults else 0
    check_request(req, peer[0], args.type)
    if args.scenario == "silent":
        # Wait for the client to give up and close.
        while conn.recv(4096):
            pass
        print("closed", flush=True)
        return 2 if faults else 0
    ans = answer_for(req, args)
    send_frame(conn, ans)
    status = 0
    if args.echo:
        back = recv_frame(conn)
        if back != ans:
            print("echo missing or changed", flush=True)
            status = 3
        else:
            print("echo ok", flush=True)
    if args.type in (11, 14, 16) and args.rc == 0:
        # Registration types: the client's host and program block follows.
        block = recv_frame(conn)
        if block is None:
            print("closed", flush=True)
        elif len(block) != 512:
            fault(len(block), "block length", len(block), 512)
        else:
            for off, size, name in ((0, 128, "block host"), (128, 64, "block program"), (192, 320, "block rest")):
                field = block[off:off + size]
                if any(b < 0x20 or b > 0x7E for b in field):
                    fault(off, name, field.hex(), "7-bit text")
            if block[192:] != b" " * 320:
                fault(192, "block rest", block[192:].hex(), "blanks")
            print("block " + block[:192].rstrip(b" ").hex(), flush=True)
    if args.rc != 0 or (args.answer_len is not None and args.answer_len < len(req)):
        if conn.recv(1) != b"":
            print("client did not close", flush=True)
            status = 3
        else:
            print("closed", flush=True)
    conn.close()
    return 2 if faults else status


if __name__ == "__main__":
    sys.exit(main())
