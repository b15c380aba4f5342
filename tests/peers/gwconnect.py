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
request as "msg <connection> <hex>" (not with --quiet, for long runs) and
answers INIT (the conversation id of --conv-ids, connection index =
connection number + 1, streaming confirmed when asked for), ALLOCATE (as
--alloc says: at once, after a delay with optional pings, refused with
error information, or a close), KUV_SYNC and EXTRACT_TP_NAME; other
requests get no answer. It prints "closed <connection>" when the client
closes and exits once all are closed.

Data of a conversation (scenario "conv" with --data echo; the default
--data none leaves data requests unanswered as before). The partner echoes
the client's data: every piece of data the client sends (SEND_DATA,
ASEND_DATA, the data part of KUV_SEND/AKUV_SEND) becomes one partner
message, repeated --echo-times times, handed back at the client's next
receive (RECEIVE, or KUV_SEND with the receive bit). An answer carries at
most the requested length and at most --max-answer (33968) data bytes;
a longer message comes in further answers, data_received 3 on all pieces
but the last (2). --ignore-requested cuts the pieces at --max-answer alone,
as a streaming gateway may do whatever the receive asked for; with
--echo-vary the k-th repetition of an echo has every byte raised by k
(mod 256), so that no two repetitions are alike. With streaming confirmed at INIT, once a receive is
answered every further partner message is pushed without a request until
the client sends data again. A receive with nothing to echo gets no answer.
Synchronous sends (SEND_DATA, KUV_SEND without receive, byte 30 = 0x01)
get a header with return code 0, with CPIC_SYNC_REQ (0x08 in byte 30) when
--sync-req is given; ASEND_DATA, AKUV_SEND, FLUSH, DEALLOCATE and
KUV_CANCELED get none. KUV_CANCEL is answered by --late answers of code 0
(of the cancelled request's type), then a header with code 10002, and the
held-back answer is dropped. Every data request is checked (its length
fields against its size, byte 30, the cancel's byte 16 = 0x08, the
conversation id and connection index of the conversation); faults are
printed as "fault ..." and make the exit status 2. Further lines:
"deallocate <connection>", "flush <connection>", "cancel <connection>",
"canceled <connection>", "pong <connection>" (the NI_PONG to an NI_PING,
not printed as msg) and "stalled <connection>". A caller must read the
output while the gateway runs: one message may print 68 KB of hex.

Timing of the answers to receives: --delay-ms waits before each (with a
KUV_PING every --ping-ms meanwhile), --ping-before kuv|ni|kuv,ni sends a
KUV_PING and/or an NI_PING right before each, --split N writes the first
N bytes of each answer's frame (4-byte length included), then the rest
after --split-ms.

One fault (--fault KIND) hits the request waiting for an answer number
--fault-at (0-based, receives and synchronous sends counted in order):
  stall          no answer (until a KUV_CANCEL)
  end            the partner ends: code 18 with "FREE" in EBCDIC as data
                 (--end-data HEX: these bytes as data instead)
  end-plain      code 18 without data
  cancel-request code 10002 (the partner asks for a cancel)
  fin-header, reset-header, fin-data, reset-data
                 the answer is cut in its header (after 30 bytes) or in
                 its data (half of it) and the connection closed by FIN or
                 reset; the connection's thread ends
  oversize       an answer of 34049 bytes (80 + 33969 data)
  claimed        received length (56-59) 100 above the data carried
  flood          the "claimed" answer, then 80-byte headers of code 0
                 without end (until the client closes or --idle passes)
  flood-after    the answer, then 80-byte headers of code 0 without end
  flood-ping     KUV_PING headers without end in place of the answer
                 (--flood-size: data bytes in each frame of a "flood");
                 "flood <connection>" is printed as a flood starts,
                 "piled <connection>" once 512 frames of it are written
  mute           no answer, and no answer to anything after (KUV_CANCEL
                 included); "mute <connection>" is printed

SET_PARTNER_LU_NAME (scenario "conv") is checked byte for byte: 224 bytes,
trailer length 144, info byte 0x04, info byte 2 WITH_LONG_LU_NAME (0x01),
the length in bytes 56-59 (at most 128), bytes 48-55 the first (at most 8)
characters of the name by that length with zero bytes after them, the
trailer the name by that length, zero bytes after it. "luname <connection>
<name>" is printed.
"""
import collections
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


def check_request(req, peer_ip, conn_type, value=-1):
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
    value_hi, value_lo = struct.pack(">h", value)
    for off, want, name in ((29, 6, "accept 2"), (54, 6, "header version"), (55, 0xCB, "accept"),
                            (56, value_hi, "value"), (57, value_lo, "value")):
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


def wait_with_pings(conn, ms, ping_ms):
    """Waits ms, sending a KUV_PING every ping_ms; False once the client is gone."""
    end = time.monotonic() + ms / 1000.0
    while time.monotonic() < end:
        step = min(end - time.monotonic(), ping_ms / 1000.0 if ping_ms else 1.0)
        time.sleep(max(step, 0))
        if ping_ms and time.monotonic() < end:
            ping = header(None)
            ping[1] = KUV_PING
            try:
                send_frame(conn, bytes(ping))
            except OSError:
                return False  # the client gave up and closed
    return True


SEND_DATA, ASEND_DATA, RECEIVE, DEALLOCATE, FLUSH = 7, 8, 9, 11, 27
KUV_SEND, AKUV_SEND, KUV_SYNC, KUV_CANCEL, KUV_CANCELED = 203, 204, 205, 213, 214
CM_DEALLOCATED_NORMAL, CM_CANCEL_REQUEST = 18, 10002
CPIC_SYNC_REQ = 0x08
FREE_EBCDIC = bytes.fromhex("c6d9c5c5")
NI_PING_MSG, NI_PONG_MSG = b"NI_PING\0", b"NI_PONG\0"


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


class Partner:
    """The partner program behind one conversation: echoes the client's data."""

    def __init__(self, conn, index, args, conv_id):
        self.conn, self.index, self.args, self.conv_id = conn, index, args, conv_id
        self.streaming = False
        self.messages = collections.deque()
        self.waits = 0
        self.held = None  # request whose answer is held back (stall)
        self.mute = False  # nothing is answered any more

    def check(self, msg, off, want, field):
        if msg[off] != want:
            fault(off, field, msg[off], want)

    def check_common(self, msg):
        if len(msg) < 80:
            fault(len(msg), "length", len(msg), ">= 80")
            return False
        if msg[40:48] != self.conv_id:
            fault(40, "conversation id", msg[40:48], self.conv_id)
        if struct.unpack_from(">h", msg, 78)[0] != self.index + 1:
            fault(78, "connection index", msg[78:80].hex(), self.index + 1)
        return True

    def next_fault(self):
        n = self.waits
        self.waits += 1
        return self.args.fault if n == self.args.fault_at else None

    def client_data(self, data):
        if not data:
            return
        if self.args.echo_vary:
            self.messages.append(b"".join(bytes((b + k) % 256 for b in data) for k in range(self.args.echo_times)))
        else:
            self.messages.append(data * self.args.echo_times)

    def write(self, frame_payload, cut=None):
        """Writes one answer; False when the connection is to end."""
        framed = struct.pack(">I", len(frame_payload)) + frame_payload
        try:
            if cut:
                how, where = cut.split("-")
                at = 4 + 30 if where == "header" else 4 + 80 + max((len(frame_payload) - 80) // 2, 1)
                self.conn.sendall(framed[:at])
                if how == "reset":
                    self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.conn.close()
                return False
            if self.args.split and len(framed) > self.args.split:
                self.conn.sendall(framed[:self.args.split])
                time.sleep(self.args.split_ms / 1000.0)
                self.conn.sendall(framed[self.args.split:])
            else:
                self.conn.sendall(framed)
        except OSError:
            return False
        return True

    def answer(self, msg, rc, data=b"", data_received=0, claimed=None, info=0):
        ans = header(msg, rc)
        ans[30] = info
        struct.pack_into(">iii", ans, 52, data_received, len(data) if claimed is None else claimed, 0)
        return bytes(ans) + data

    def piece(self, limit):
        """The next piece of the first partner message and its data_received."""
        msg = self.messages[0]
        if len(msg) <= limit:
            self.messages.popleft()
            return msg, 2
        self.messages[0] = msg[limit:]
        return msg[:limit], 3

    def before_answer(self):
        if self.args.delay_ms and not wait_with_pings(self.conn, self.args.delay_ms, self.args.ping_ms):
            return False
        try:
            for kind in filter(None, self.args.ping_before.split(",")):
                if kind == "kuv":
                    ping = header(None)
                    ping[1] = KUV_PING
                    send_frame(self.conn, bytes(ping))
                elif kind == "ni":
                    send_frame(self.conn, NI_PING_MSG)
        except OSError:
            return False
        return True

    def flood(self, frame):
        """Writes frame again and again until the client is gone or --idle passes."""
        end = time.monotonic() + self.args.idle
        say(f"flood {self.index}")
        sent = 0
        try:
            while time.monotonic() < end:
                send_frame(self.conn, frame)
                sent += 1
                # Twice what a client's drain reads: a client that has stopped
                # reading now has more waiting than it may read at its end.
                if sent == 512:
                    say(f"piled {self.index}")
        except OSError:
            pass
        return False

    def receive(self, msg, requested):
        """Answers a receive; False when the connection is to end."""
        kind = self.next_fault()
        if kind == "mute":
            self.mute = True
            say(f"mute {self.index}")
            return True
        if kind == "flood-ping":
            # --flood-delay lets the client's receive time out first: a flood
            # that met the receive itself could end it by the message bound.
            time.sleep(self.args.flood_delay)
            ping = header(None)
            ping[1] = KUV_PING
            return self.flood(bytes(ping))
        if kind == "flood":
            if not self.write(self.answer(msg, 0, pattern(100), 2, claimed=200)):
                return False
            return self.flood(self.answer(msg, 0, pattern(self.args.flood_size), 2))
        if kind == "stall":
            self.held = msg
            say(f"stalled {self.index}")
            return True
        if not self.before_answer():
            return False
        if kind in ("end", "end-plain"):
            data = (bytes.fromhex(self.args.end_data) if self.args.end_data is not None else FREE_EBCDIC) \
                if kind == "end" else b""
            return self.write(self.answer(msg, CM_DEALLOCATED_NORMAL, data, 2 if data else 0))
        if kind == "cancel-request":
            return self.write(self.answer(msg, CM_CANCEL_REQUEST))
        if kind == "oversize":
            return self.write(self.answer(msg, 0, pattern(33969), 2))
        if kind == "claimed":
            return self.write(self.answer(msg, 0, pattern(100), 2, claimed=200))
        if not self.messages:
            self.held = msg
            say(f"stalled {self.index}")
            return True
        limit = max(self.args.max_answer if self.args.ignore_requested else min(requested, self.args.max_answer), 1)
        data, received = self.piece(limit)
        cut = kind if kind in ("fin-header", "reset-header", "fin-data", "reset-data") else None
        if not self.write(self.answer(msg, 0, data, received), cut):
            return False
        while self.streaming and self.messages:
            data, received = self.piece(limit)
            if not self.write(self.answer(msg, 0, data, received)):
                return False
        if kind == "flood-after":
            return self.flood(self.answer(msg, 0, pattern(self.args.flood_size), 2))
        return True

    def sync_send(self, msg):
        kind = self.next_fault()
        if kind == "stall":
            self.held = msg
            say(f"stalled {self.index}")
            return True
        if kind == "cancel-request":
            return self.write(self.answer(msg, CM_CANCEL_REQUEST))
        if kind in ("end", "end-plain"):
            return self.write(self.answer(msg, CM_DEALLOCATED_NORMAL))
        cut = kind if kind in ("fin-header", "reset-header", "fin-data", "reset-data") else None
        return self.write(self.answer(msg, 0, info=CPIC_SYNC_REQ if self.args.sync_req else 0), cut)

    def handle(self, msg):
        """One data request of the client; False when the connection is to end."""
        if not self.check_common(msg):
            return True
        kind = msg[1]
        if self.mute and kind not in (DEALLOCATE, KUV_CANCEL):
            return True
        if kind in (SEND_DATA, ASEND_DATA):
            (length,) = struct.unpack_from(">I", msg, 48)
            if length != len(msg) - 80:
                fault(48, "send length", length, len(msg) - 80)
            self.check(msg, 30, 0x01 if kind == SEND_DATA else 0, "sync")
            self.client_data(msg[80:])
            return self.sync_send(msg) if kind == SEND_DATA else True
        if kind in (KUV_SEND, AKUV_SEND):
            if len(msg) < 88 or msg[26:28] != b"\x00\x08":
                fault(26, "trailer length", msg[26:28].hex(), "0008")
                return True
            length, requested = struct.unpack_from(">II", msg, len(msg) - 8)
            if length != len(msg) - 88:
                fault(len(msg) - 8, "send length", length, len(msg) - 88)
                return True
            vector = msg[31]
            sync = kind == KUV_SEND
            self.check(msg, 30, 0x04 | (0x01 if sync else 0), "kuv params and sync")
            if bool(vector & 0x04) != (length > 0):
                fault(31, "vector send bit", vector, length > 0)
            self.client_data(msg[80:80 + length])
            if vector & 0x08:
                if not sync:
                    fault(1, "receive without sync", kind, KUV_SEND)
                if requested > 32000 and requested != 34048:
                    fault(len(msg) - 4, "requested length", requested, "<= 32000 or 34048")
                return self.receive(msg, requested)
            return self.sync_send(msg) if sync else True
        if kind == RECEIVE:
            (requested,) = struct.unpack_from(">I", msg, 48)
            if len(msg) != 80:
                fault(len(msg), "length", len(msg), 80)
            self.check(msg, 30, 0x01, "sync")
            if requested > 32000 and requested != 34048:
                fault(48, "requested length", requested, "<= 32000 or 34048")
            return self.receive(msg, requested)
        if kind in (DEALLOCATE, FLUSH):
            if len(msg) != 80 and not (kind == DEALLOCATE and msg[30] & 0x10):  # 0x10: error information
                fault(len(msg), "length", len(msg), 80)
            if kind == FLUSH:
                self.check(msg, 30, 0, "sync")
            say(f"{'deallocate' if kind == DEALLOCATE else 'flush'} {self.index}")
            return True
        if kind == KUV_CANCEL:
            if len(msg) != 80:
                fault(len(msg), "length", len(msg), 80)
            self.check(msg, 16, 0x08, "cancel soft")
            self.check(msg, 30, 0x01, "sync")
            say(f"cancel {self.index}")
            if self.mute:
                return True
            late = self.held if self.held is not None else bytes([6, RECEIVE]) + bytes(78)
            self.held = None
            for _ in range(self.args.late):
                if not self.write(self.answer(late, 0)):
                    return False
            return self.write(self.answer(msg, CM_CANCEL_REQUEST))
        if kind == KUV_CANCELED:
            say(f"canceled {self.index}")
        return True


def check_lu_name(msg, index):
    """SET_PARTNER_LU_NAME: the name by its length, zero bytes after it."""
    if len(msg) != 224:
        fault(len(msg), "luname request length", len(msg), 224)
        return
    (length,) = struct.unpack_from(">I", msg, 56)
    if length > 128:
        fault(56, "luname length", length, "<= 128")
        return
    name = msg[80:80 + length]
    want = {10: 0x01, 26: 0x00, 27: 0x90, 30: 0x04}
    for off, value in want.items():
        if msg[off] != value:
            fault(off, "luname header", msg[off], value)
    short = name[:8]
    if msg[48:56] != short + bytes(8 - len(short)):
        fault(48, "luname in the header", msg[48:56].hex(), (short + bytes(8 - len(short))).hex())
    if msg[80 + length:] != bytes(144 - length):
        fault(80 + length, "luname trailer rest", msg[80 + length:].hex(), "zeros")
    say(f"luname {index} {name.decode('latin-1')}")


def serve_conversation(conn, peer, index, args):
    req = recv_frame(conn)
    if req is None:
        say(f"no request {index}")
        return
    check_request(req, peer[0], 3)
    send_frame(conn, answer_for(req, args))
    conv_ids = args.conv_ids.split(",")
    conv_id = conv_ids[min(index, len(conv_ids) - 1)].encode().ljust(8)[:8]
    partner = Partner(conn, index, args, conv_id) if args.data == "echo" else None
    while True:
        try:
            msg = recv_frame(conn)
        except (ConnectionError, socket.timeout, OSError):
            msg = None
        if msg is None:
            say(f"closed {index}")
            return
        if msg == NI_PONG_MSG:
            say(f"pong {index}")
            continue
        if not args.quiet:
            say(f"msg {index} {msg.hex()}")
        kind = msg[1] if len(msg) > 1 else -1
        if kind == 1:
            ans = header(msg, args.init_rc, 0, conv_id, index + 1)
            if len(msg) > 80 + 32 and msg[80 + 32] == 1:
                ans[21] |= 0x02
                if partner:
                    partner.streaming = True
            send_frame(conn, bytes(ans))
        elif kind == 5:
            if not allocate(conn, msg, args):
                say(f"closed {index}")
                return
        elif kind == 205:
            send_frame(conn, bytes(header(msg)))
        elif kind == 15:
            check_lu_name(msg, index)
        elif kind == 25:
            name = args.tp_name.encode()
            ans = header(msg)
            struct.pack_into(">i", ans, 48, len(name))
            send_frame(conn, bytes(ans) + name)
        elif partner and not partner.handle(msg):
            say(f"closed {index}")
            return


def allocate(conn, msg, args):
    mode, _, value = args.alloc.partition(":")
    if mode in ("fin", "reset"):
        if mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return False
    if mode == "delay" and not wait_with_pings(conn, int(value), args.ping_ms):
        return False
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
    ap.add_argument("--data", default="none", choices=["none", "echo"])
    ap.add_argument("--echo-times", type=int, default=1)
    ap.add_argument("--max-answer", type=int, default=33968)
    ap.add_argument("--ignore-requested", action="store_true")
    ap.add_argument("--echo-vary", action="store_true")
    ap.add_argument("--sync-req", action="store_true")
    ap.add_argument("--late", type=int, default=1)
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--ping-before", default="")
    ap.add_argument("--split", type=int, default=0)
    ap.add_argument("--split-ms", type=int, default=0)
    ap.add_argument("--fault", choices=["stall", "end", "end-plain", "cancel-request", "fin-header", "reset-header",
                                        "fin-data", "reset-data", "oversize", "claimed", "flood", "flood-after",
                                        "flood-ping", "mute"])
    ap.add_argument("--fault-at", type=int, default=0)
    ap.add_argument("--end-data")
    ap.add_argument("--flood-size", type=int, default=0)
    ap.add_argument("--flood-delay", type=float, default=0.0,
                        help="seconds before a ping flood starts")
    ap.add_argument("--quiet", action="store_true")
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
