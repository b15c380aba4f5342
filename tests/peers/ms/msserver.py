#!/usr/bin/env python3
"""A message server for the tests, on loopback, driven by a script.

    msserver.py SCRIPT.json

It listens on 127.0.0.1 with a port the system chooses and prints that port
as its first line. The script is a list of connections, each a list of steps
run in order on the next accepted connection. Every byte the client sends is
checked: the NI framing, its internal messages and the message server
header of each message against what the step expects. Each deviation is
printed as "DEVIATION <message> <field>: <detail>"; the last line is
"RECEIVED <messages>" and "DONE <deviations>". Every wait is bounded: after IDLE seconds without
traffic the server gives up (a deviation) and ends.

With a "tls" object in the script ({"cert": PEM, "key": PEM, "version":
"1.2" or "1.3" or absent for any}) every accepted connection first runs a
TLS server handshake (Python's ssl module) and the steps run inside TLS; a
connection whose first step is {"op": "tls_fail"} expects the client to
abandon that handshake, or to close the connection without sending anything
when it refuses the certificate only after the handshake. "idle_ms" after the last connection: a further
connection within that time is a deviation.

Written from the protocol descriptions alone; it shares no code with the
library it tests.
"""
import json
import select
import socket
import ssl
import struct
import sys
import time

IDLE = 10.0
EYE = b"**MESSAGE**\0"
EYE_EBCDIC = bytes([0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2, 0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0x00])
NI_PING = b"NI_PING\0"
NI_PONG = b"NI_PONG\0"
RTERR = b"NI_RTERR\0"
HDR_LEN = {4: 110, 3: 70, 2: 228}

deviations = []


def deviation(what, field, detail):
    line = f"DEVIATION {what} {field}: {detail}"
    deviations.append(line)
    print(line, flush=True)


def pad(text, n):
    b = text.encode("ascii")
    return (b + b" " * n)[:n]


def rterr(opcode, rc=-13, version=40):
    return RTERR + bytes([version, opcode, 0]) + struct.pack(">iI", rc, 0) + b"\0\0\0\0"


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.inbuf = b""
        self.pongs_due = 0
        self.version_answers_due = 0
        self.closed = False

    def send_frame(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def recv_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        # Bytes TLS has decrypted already are not seen by select.
        pending = self.sock.pending() if isinstance(self.sock, ssl.SSLSocket) else 0
        if not pending:
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return False
        try:
            data = self.sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.inbuf += data
        return True

    def next_raw_frame(self, timeout):
        """One frame as it came, or None after a close or the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.inbuf) >= 4:
                n = struct.unpack(">I", self.inbuf[:4])[0]
                if n > 1 << 20:
                    deviation("frame", "length", f"{n} bytes announced")
                    self.closed = True
                    return None
                if len(self.inbuf) >= 4 + n:
                    frame = self.inbuf[4:4 + n]
                    self.inbuf = self.inbuf[4 + n:]
                    return frame
            if self.closed or not self.recv_some(deadline):
                if self.inbuf and self.closed:
                    deviation("frame", "length", f"connection closed inside a frame ({len(self.inbuf)} bytes)")
                    self.inbuf = b""
                return None

    def next_frame(self, timeout=IDLE):
        """The next user message; internal NI messages are answered and checked."""
        while True:
            f = self.next_raw_frame(timeout)
            if f is None:
                return None
            if f == NI_PING:
                self.send_frame(NI_PONG)
                continue
            if f == NI_PONG:
                if self.pongs_due == 0:
                    deviation("NI_PONG", "message", "not asked for")
                else:
                    self.pongs_due -= 1
                continue
            if len(f) >= 24 and f.startswith(RTERR):
                self.check_rterr(f)
                continue
            return f

    def check_rterr(self, f):
        version, opcode, reserved = f[9], f[10], f[11]
        rc, n = struct.unpack(">iI", f[12:20])
        if version != 40:
            deviation("NI_RTERR", "version", f"{version}, expected 40")
        if reserved != 0:
            deviation("NI_RTERR", "reserved", f"{reserved}")
        if f[-4:] != b"\0\0\0\0":
            deviation("NI_RTERR", "trailer", f[-4:].hex())
        if n > len(f) - 24:
            deviation("NI_RTERR", "error length", f"{n} in a message of {len(f)} bytes")
        if opcode == 1:
            if rc != -13 or n != 0 or len(f) != 24:
                deviation("NI_RTERR version request", "layout", f.hex())
            self.send_frame(rterr(2))
        elif opcode == 2:
            if rc != -13 or n != 0 or len(f) != 24:
                deviation("NI_RTERR version answer", "layout", f.hex())
            if self.version_answers_due == 0:
                deviation("NI_RTERR version answer", "message", "not asked for")
            else:
                self.version_answers_due -= 1
        else:
            deviation("NI_RTERR", "opcode", f"{opcode} from the client")


def check_header(what, msg, exp):
    """Every byte of a received message against the step's expectation."""
    layout = exp.get("layout", 4)
    hl = HDR_LEN[layout]
    data = bytes.fromhex(exp.get("data", ""))
    if len(msg) != hl + len(data):
        deviation(what, "length", f"{len(msg)} bytes, expected {hl} + {len(data)}")
        if len(msg) < hl:
            return
    if msg[:12] != EYE:
        deviation(what, "eyecatcher", msg[:12].hex())
    checks = [("version", 12, 1, bytes([exp.get("version", layout)])),
              ("mserrno", 13, 1, bytes([exp.get("mserrno", 0) & 0xFF]))]
    name = 40 if layout == 4 else 20
    to = pad(exp.get("toname", "-"), name)
    frm = pad(exp.get("fromname", "-"), name)
    key = bytes.fromhex(exp.get("mskey", "00" * 8))
    flag = bytes([exp.get("msflag", 0)])
    iflag = bytes([exp["msiflag"]])
    mtype = bytes([exp.get("msgtype", 0)])
    serv = struct.pack(">H", exp.get("fromserv", 0))
    if layout == 4:
        checks += [("toname", 14, 40, to), ("msgtype", 54, 1, mtype), ("reserved", 55, 1, b"\0"),
                   ("domain", 56, 1, bytes([exp.get("domain", 0)])), ("reserved", 57, 1, b"\0"),
                   ("mskey", 58, 8, key), ("msflag", 66, 1, flag), ("msiflag", 67, 1, iflag),
                   ("fromname", 68, 40, frm), ("fromserv", 108, 2, serv)]
    else:
        checks += [("toname", 14, 20, to), ("msgtype", 34, 1, mtype), ("reserved", 35, 3, b"\0" * 3),
                   ("mskey", 38, 8, key), ("msflag", 46, 1, flag), ("msiflag", 47, 1, iflag),
                   ("fromname", 48, 20, frm)]
        if layout == 3:
            checks += [("fromserv", 68, 2, serv)]
        else:
            checks += [("reserved", 68, 20, b"\0" * 20), ("reserved", 108, 120, b"\0" * 120)]
            service = msg[88:108]
            if not (service[:1] == b"-" or service.rstrip(b"\0").isdigit()) or b" " in service:
                deviation(what, "sender service", service.hex())
    for field, at, n, want in checks:
        got = msg[at:at + n]
        if got != want:
            deviation(what, field, f"{got!r}, expected {want!r}")
    if msg[hl:] != data and len(msg) == hl + len(data):
        deviation(what, "data", f"{msg[hl:hl + 32].hex()}..., expected {data[:32].hex()}...")


def build(step):
    """A message of the server in the layout the step asks for."""
    layout = step.get("layout", 4)
    name = 40 if layout == 4 else 20
    eye = EYE_EBCDIC if step.get("eye") == "ebcdic" else EYE
    if "eyehex" in step:
        eye = bytes.fromhex(step["eyehex"])
    version = step.get("version", layout)
    err = step.get("mserrno", 0) & 0xFF
    to = pad(step.get("toname", "-"), name)
    frm = pad(step.get("fromname", "MSG_SERVER"), name)
    key = bytes.fromhex(step.get("mskey", "00" * 8))
    flag, iflag = step.get("msflag", 3), step.get("msiflag", 8)
    mtype = step.get("msgtype", 0)
    data = bytes.fromhex(step.get("data", ""))
    if layout == 4:
        h = eye + bytes([version, err]) + to + bytes([mtype, 0, step.get("domain", 0), 0]) + key + \
            bytes([flag, iflag]) + frm + struct.pack(">H", step.get("fromserv", 0))
    else:
        h = eye + bytes([version, err]) + to + bytes([mtype, 0, 0, 0]) + key + bytes([flag, iflag]) + frm
        if layout == 3:
            h += struct.pack(">H", step.get("fromserv", 0))
        else:
            h += b"\0" * 20 + pad(step.get("service", "-"), 20) + b"\0" * 120
    return h + data


def list_entry(version, e):
    """One client of the list in the wire layout of a list version; bytes the
    layout leaves unnamed are 0xEE, so a reader that takes them shows."""
    name, host, serv = e.get("name", ""), e.get("host", ""), e.get("serv", "")
    types = bytes([e.get("types", 0)])
    ipv4 = socket.inet_aton(e.get("ipv4", "0.0.0.0"))
    port = struct.pack(">H", e.get("port", 0))
    state = bytes([e.get("state", 0)])
    addr = bytes.fromhex(e["addr"]) if "addr" in e else b"\0" * 10 + b"\xff\xff" + ipv4
    services = bytearray(4)
    for bit in e.get("services", []):
        services[bit // 8] |= 1 << (bit % 8)
    junk = lambda n: b"\xee" * n
    if version == 1 or version > 100:
        return pad(name, 20) + pad(host, 20) + pad(serv, 20) + types + ipv4 + port
    if version == 2:
        return pad(name, 40) + pad(host, 32) + pad(serv, 20) + types + ipv4 + port + state + junk(15)
    if version == 3:
        return pad(name, 40) + pad(host, 64) + pad(serv, 20) + types + addr + ipv4 + port + state + junk(2)
    return pad(name, 40) + pad(host, 64) + pad(serv, 20) + types + addr + ipv4 + port + state + junk(1) + \
        bytes(services) + junk(7)


def list_replies(conn, step):
    """The client list in parts of per_part entries: each a reply with the
    4-byte prefix (opcode, reply code, list version, 0), all but the last
    with mserrno MSEMOREDATA; "prefix": false sends bare version-1 entries
    (the old form). "repeat" sends the parts that many times over."""
    version = step.get("version", 4)
    entries = [list_entry(version, e) for e in step.get("entries", [])]
    per = max(1, step.get("per_part", len(entries) or 1))
    parts = [entries[i:i + per] for i in range(0, len(entries), per)] or [[]]
    parts = parts * step.get("repeat", 1)
    for n, part in enumerate(parts):
        last = n == len(parts) - 1
        data = b"".join(part)
        if step.get("prefix", True):
            data = bytes([step.get("opcode", 5), step.get("code", 0), version, 0]) + data
        if "tail" in step:
            data += bytes.fromhex(step["tail"])
        # "version" of the step is the list's; the header keeps its own.
        reply = {k: v for k, v in step.items() if k not in ("version", "entries")}
        reply["data"] = data.hex()
        reply["mserrno"] = step.get("mserrno", 0) if last else -28
        reply.setdefault("msflag", 3)
        reply.setdefault("msiflag", 1)
        try:
            conn.send_frame(build(reply))
        except OSError:
            deviation("client list", "send", f"part {n} of {len(parts)} not taken")
            return


AD_EYE = b"AD-EYECATCH\0"
AD_HDR = 36
AD_REC = 104
STRG_NAMES = 20
# Reply types of entries read one by one and all together, by kind.
KIND_OF = {11: "I", 15: "I", 21: "I", 31: "I", 41: "I", 51: "I",
           12: "C", 16: "C", 22: "C", 32: "C", 42: "C", 52: "C",
           13: "LC", 17: "LC", 23: "LC", 33: "LC", 43: "LC", 53: "LC"}
READ_TYPE = {"I": 21, "C": 22, "LC": 23}
VALUE_LEN = {10: 10, 11: 10, 12: 40, 13: 40, 15: 10, 16: 40, 17: 40, 20: 10, 21: 10, 22: 40, 23: 0, 31: 10, 32: 40,
             41: 0, 42: 0, 43: 0, 51: 10, 52: 40, 90: 0, 99: 0}
MARKER = struct.pack(">i", 7353)


def ad_block(records, rtype=2):
    """An AD block of the given 104-byte records."""
    return AD_EYE + bytes([1, rtype]) + b"104".rjust(11) + str(len(records)).encode().rjust(11) + b"".join(records)


def ad_record(opcode, data, ser=0, ex=1, err=0):
    return bytes([opcode, ser, ex, err]) + (data + b" " * 100)[:100]


class Storage:
    """The typed storage of the message server: entries by kind and name."""

    def __init__(self, entries, access, marked_pages=True):
        self.access = access
        # False: read-alls with a start index find nothing (an older server).
        self.marked_pages = marked_pages
        self.entries = {}
        for e in entries:
            # "hex:..." names an entry by its bytes (an EBCDIC twin, say).
            n = e["name"]
            name = (bytes.fromhex(n[4:]) + b" " * 20)[:20] if n.startswith("hex:") else pad(n, 20)
            self.entries[(e["kind"], name)] = self.value(e["kind"], e["value"])

    @staticmethod
    def value(kind, v):
        if kind == "I":
            return b"".join(struct.pack(">i", x) for x in (v + [0] * 10)[:10])
        width = 40 if kind == "C" else 200
        raw = bytes.fromhex(v[4:]) if v.startswith("hex:") else v.encode("latin1")
        return (raw + b" " * width)[:width]

    def reply_value(self, kind, name, value, rtype, off=0, ln=None):
        if kind == "I":
            return bytes([rtype, 20, 0, 10]) + name + value
        if kind == "C":
            return bytes([rtype, 20, 0, 40]) + name + value
        return bytes([rtype, 20, off, ln]) + name + value[off:off + ln]

    def entry_records(self, kind, name, value, rtype):
        if kind != "LC":
            return [self.reply_value(kind, name, value, rtype)]
        return [self.reply_value(kind, name, value, rtype, o, n) for o, n in ((0, 70), (70, 70), (140, 60))]

    def check_request(self, what, d):
        t, nl, vo, vl = d[0], d[1], d[2], d[3]
        if t in (90, 99):
            if nl != 0:
                deviation(what, "name_len", f"{nl} for type {t}")
        elif nl != 20:
            deviation(what, "name_len", f"{nl}")
        if t in (33, 53):
            if (vo, vl) not in ((0, 70), (70, 70), (140, 60)):
                deviation(what, "long text part", f"offset {vo} length {vl}")
        else:
            if vo != 0:
                deviation(what, "value_off", f"{vo}")
            if t in VALUE_LEN and vl != VALUE_LEN[t]:
                deviation(what, "value_len", f"{vl} for type {t}, expected {VALUE_LEN[t]}")
        used = {31: 40, 51: 40, 32: 40, 52: 40, 33: vl, 53: vl}.get(t, 0)
        if t in (15, 16, 17, 20):
            if d[24:28] != MARKER or d[36:40] != MARKER:
                deviation(what, "read-all marker", d[24:40].hex())
            used = 16
        if t in (10, 11, 12, 13, 15, 16, 17, 20, 90, 99) and d[4:24] != b"\0" * 20:
            deviation(what, "name", f"{d[4:24]!r} in a request without a name")
        if any(d[24 + used:]):
            deviation(what, "value", f"bytes after the {used} used: {d[24 + used:].hex()}")

    def execute(self, what, d):
        """The reply records (data, errno) of one request record."""
        t, name = d[0], d[4:24]
        writes = t in (31, 32, 33, 41, 42, 43, 51, 52, 53, 90)
        if writes and self.access == 1:
            return [(d, 9)]
        if t in (21, 22, 23):
            kind = KIND_OF[t]
            v = self.entries.get((kind, name))
            if v is None:
                return [(d, 4)]
            return [(r, 0) for r in self.entry_records(kind, name, v, t)]
        if t in (10, 11, 12, 13, 15, 16, 17, 20):
            kinds = {10: "ICL", 20: "ICL"}.get(t) or KIND_OF[t]
            kinds = ["I", "C", "LC"] if kinds == "ICL" else [kinds]
            offset, most = (struct.unpack(">ii", d[28:36]) if t in (15, 16, 17, 20) else (0, 90))
            found = [(k, n, v) for (k, n), v in sorted(self.entries.items()) if k in kinds][offset:]
            if t in (15, 16, 17, 20) and not self.marked_pages:
                found = []
            out, complete = [], True
            for k, n, v in found:
                recs = self.entry_records(k, n, v, {"I": 11, "C": 12, "LC": 23}[k])
                if len(out) + len(recs) > most:
                    complete = False
                    break
                out += [(r, 0) for r in recs]
            # A page that is not full ends with a record saying no entry follows.
            if complete and len(out) < most:
                out.append((d, 4))
            return out
        if t in (31, 32, 51, 52, 33, 53):
            # A write of a missing entry creates it; a create of an existing one is refused.
            kind = KIND_OF[t]
            key = (kind, name)
            if t in (51, 52, 53) and key in self.entries:
                return [(d, 5)]
            if kind == "LC":
                off, ln = d[2], min(d[3], 200 - d[2])
                base = self.entries.get(key, b" " * 200)[:off] + b" " * (200 - off)
                self.entries[key] = base[:off] + d[24:24 + ln] + base[off + ln:]
            else:
                self.entries[key] = d[24:64]
            return [(d, 0)]
        if t in (41, 42, 43):
            key = (KIND_OF[t], name)
            if key not in self.entries:
                return [(d, 4)]
            del self.entries[key]
            return [(d, 0)]
        if t == 90:
            return [(d, 0)]
        return [(d, 1)]


def admin_message(conn, what, step):
    """The AD block of the next administration message, its header checked;
    None when none came."""
    global received
    msg = conn.next_frame()
    if msg is None:
        deviation(what, "message", "none arrived")
        return None
    received += 1
    block = msg[110:]
    exp = dict(step)
    exp.update({"msflag": 4, "msiflag": 5, "toname": "-", "data": block.hex()})
    check_header(what, msg, exp)
    return block


def ad_storage(conn, step, storage):
    """One administration message carrying storage requests: every byte of
    its block checked, the requests executed, the reply block sent."""
    what = step.get("what", "storage")
    block = admin_message(conn, what, step)
    if block is None:
        return
    if block[:12] != AD_EYE or block[12] != 1 or block[13] != 1:
        deviation(what, "block header", block[:14].hex())
        return
    if block[14:25] != b"104".rjust(11):
        deviation(what, "rec_size", repr(block[14:25]))
    count = int(block[25:36]) if block[25:36].strip().isdigit() else -1
    if block[25:36] != str(count).encode().rjust(11) or len(block) != AD_HDR + AD_REC * count:
        deviation(what, "rec_no", f"{block[25:36]!r} for {len(block)} bytes")
        return
    replies = []
    for i in range(count):
        r = block[AD_HDR + AD_REC * i:AD_HDR + AD_REC * (i + 1)]
        if r[1:4] != b"\0\0\0":
            deviation(f"{what} record {i}", "ser/ex/errno", r[1:4].hex())
        if r[0] != 21:
            deviation(f"{what} record {i}", "opcode", f"{r[0]}")
            continue
        storage.check_request(f"{what} record {i}", r[4:])
        for n, (data, err) in enumerate(storage.execute(what, r[4:])):
            replies.append(ad_record(21, data, n % 256, 1, err))
    reply = {"toname": step.get("client", "-"), "msflag": 3, "msiflag": 5, "data": ad_block(replies).hex()}
    conn.send_frame(build(reply))


def ad_request(conn, step):
    """One administration message holding a self-identification record and
    one request record (profile value, time information, client list in AD
    form): the request's opcode and data checked, the step's reply records
    sent ({"opcode", "errno", "text" or "hex"}), or nothing with "silent"."""
    what = step.get("what", "ad request")
    block = admin_message(conn, what, step)
    if block is None:
        return
    if block[:12] != AD_EYE or block[12:14] != bytes([1, 1]) or len(block) != AD_HDR + 2 * AD_REC \
            or block[25:36] != b"2".rjust(11):
        deviation(what, "block", f"{len(block)} bytes: {block[:36]!r}")
        return
    ident, req = block[AD_HDR:AD_HDR + AD_REC], block[AD_HDR + AD_REC:]
    if ident[0] != 60:
        deviation(what, "self-identification", f"opcode {ident[0]}")
    want = bytes.fromhex(step["data"]) if "data" in step else step.get("text", "").encode("latin1")
    if req[0] != step["opcode"] or req[1:4] != b"\0\0\0" or req[4:] != (want + b" " * 100)[:100]:
        deviation(what, "request", req.hex())
    if step.get("silent"):
        return
    recs = []
    for n, r in enumerate(step.get("reply", [])):
        data = bytes.fromhex(r["hex"]) if "hex" in r else r.get("text", "").encode("latin1")
        recs.append(ad_record(r.get("opcode", step["opcode"]), data, n, 1, r.get("errno", 0)))
    reply = {"toname": step.get("client", "-"), "msflag": 3, "msiflag": 5, "data": ad_block(recs).hex()}
    conn.send_frame(build(reply))


class OpServer:
    """Answers operation requests (opcode, result, version, charset, data) from
    a table of application servers: logon entries with the next server chosen
    round robin per logon type, logon groups, security names, client names by
    address and the access check. "logon_result" answers every logon query
    by name with that result instead."""

    def __init__(self, step):
        self.servers = step.get("servers", [])
        self.groups = step.get("groups", {})
        self.acl = step.get("acl", 0)
        self.acl_text = step.get("acl_text", "")
        self.form1_only = step.get("form1_only", False)
        self.key_at_24 = step.get("key_at_24", False)
        self.turn = {}
        # A result code every next-logon query gets instead of a server.
        self.next_result = step.get("next_result")
        # The same for logon queries by name (a server that does not know them).
        self.logon_result = step.get("logon_result")

    def by_name(self, name):
        return next((x for x in self.servers if x["name"] == name), None)

    def by_addr(self, ipv4, port):
        return next((x for x in self.servers if socket.inet_aton(x["ipv4"]) == ipv4 and x["port"] == port), None)

    @staticmethod
    def record(srv, ltype, misc=""):
        r = struct.pack(">HH", ltype, srv["port"]) + socket.inet_aton(srv["ipv4"])
        for t in ("", "", srv.get("host", ""), misc):
            r += struct.pack(">H", len(t)) + t.encode()
        return r + b"\xff\xff"

    @staticmethod
    def logon_query(what, d):
        """The client name and logon type of a logon record, checked."""
        if len(d) < 18:
            deviation(what, "logon record", f"{len(d)} bytes")
            return None, None
        ltype = struct.unpack(">H", d[0:2])[0]
        at, texts = 8, []
        for _ in range(4):
            n = struct.unpack(">H", d[at:at + 2])[0]
            texts.append(d[at + 2:at + 2 + n].decode("latin1"))
            at += 2 + n
        if d[at:at + 2] != b"\xff\xff" or at + 2 != len(d):
            deviation(what, "logon record", f"end mark {d[at:at + 2].hex()} at {at} of {len(d)}")
        if d[2:8] != b"\0" * 6 or any(texts[1:]):
            deviation(what, "logon query", d.hex())
        return texts[0], ltype

    def answer(self, what, op):
        """The reply data of one operation, or None for a one-way request."""
        code, ver, cs, d = op[0], op[2], op[3], op[4:]
        head = lambda ret, v=ver, c=cs: bytes([code, ret, v, c])
        if code == 64:
            return None
        if code == 44:
            name, ltype = self.logon_query(what, d)
            if name is None:
                return head(24)
            if name == "*" and self.next_result is not None:
                return head(self.next_result)
            if name == "*":
                offer = [x for x in self.servers if ltype in x.get("logons", [])]
                if not offer:
                    return head(19)
                n = self.turn.get(ltype, 0)
                self.turn[ltype] = n + 1
                return head(0) + self.record(offer[n % len(offer)], ltype)
            if self.logon_result is not None:
                return head(self.logon_result)
            if name in self.groups and ltype in (0, 1):
                g = self.groups[name]
                return head(0) + self.record(self.by_name(g["server"]), ltype, g.get("misc", ""))
            srv = self.by_name(name)
            if srv is None:
                return head(4)
            return head(0) + self.record(srv, ltype) if ltype in srv.get("logons", []) else head(19)
        if code == 8:
            srv = self.by_name(d[0:40].rstrip(b"\0").decode("latin1"))
            if len(op) != 300 or any(d[40:]):
                deviation(what, "security name request", f"{len(op)} bytes")
            if srv is None:
                return head(4)
            if "seckey" not in srv:
                return head(3)
            key = srv["seckey"].encode().ljust(256, b"\0")
            if self.key_at_24:
                return head(0, 1, 11) + b"\0" * 20 + key
            return head(0, 1, 0) + b"\0" * 40 + key
        if code == 9:
            srv = self.by_addr(d[0:4], struct.unpack(">H", d[4:6])[0])
            if len(op) != 282 or any(d[6:262]):
                deviation(what, "security name request", f"{len(op)} bytes")
            if srv is None:
                return head(4)
            if "seckey" not in srv:
                return head(3)
            return head(0) + b"\0" * 6 + srv["seckey"].encode().ljust(256, b"\0")
        if code == 70:
            if len(op) != 27:
                deviation(what, "name request", f"{len(op)} bytes")
            if ver == 2:
                if self.form1_only:
                    return head(0, 1)
                srv = self.by_addr(d[12:16], struct.unpack(">H", d[16:18])[0])
                if srv is None:
                    return head(4)
                return head(0) + b"\0" * 18 + struct.pack(">I", len(srv["name"])) + srv["name"].encode()
            srv = self.by_addr(d[0:4], struct.unpack(">H", d[4:6])[0])
            if srv is None:
                return head(4)
            return head(0) + b"\0" * 6 + struct.pack(">I", len(srv["name"])) + srv["name"].encode()
        if code == 71:
            reply = head(0) + struct.pack(">H", self.acl)
            return reply + self.acl_text.encode().ljust(46)[:46] if self.acl == 5 else reply
        return head(1)


def op_requests(conn, step):
    """Serves step["requests"] operation messages."""
    global received
    server = OpServer(step)
    client = step.get("client", "-")
    for n in range(step.get("requests", 1)):
        what = f"operation {n}"
        msg = conn.next_frame()
        if msg is None:
            deviation(what, "message", "none arrived")
            return
        received += 1
        op = msg[110:]
        flag = msg[66]
        exp = {"toname": "MSG_SERVER", "fromname": client, "msflag": flag if flag in (1, 2) else 2, "msiflag": 1,
               "data": op.hex()}
        check_header(what, msg, exp)
        if len(op) < 4 or op[1] != 0:
            deviation(what, "operation header", op[:4].hex())
            continue
        data = server.answer(what, op)
        if data is None or flag == 1:
            continue
        conn.send_frame(build({"toname": client, "msflag": 3, "msiflag": 1, "data": data.hex()}))


def cut_replies(conn, step):
    """Malformed replies to repeated requests: the request (its operation
    data in "data") is expected again for every length k from "from" up to
    (not including) "to", and answered with the first k bytes of "reply"."""
    global received
    client = step.get("client", "-")
    reply = bytes.fromhex(step["reply"])
    for k in range(step.get("from", 4), step.get("to", len(reply))):
        what = f"cut reply {k}"
        msg = conn.next_frame()
        if msg is None:
            deviation(what, "message", "none arrived")
            return
        received += 1
        check_header(what, msg, {"toname": "MSG_SERVER", "fromname": client, "msflag": 2, "msiflag": 1,
                                 "data": step["data"]})
        conn.send_frame(build({"toname": client, "msflag": 3, "msiflag": 1, "data": reply[:k].hex()}))


received = 0


def run_connection(conn, steps):
    global received
    storage = Storage([], 3)
    for i, step in enumerate(steps):
        op = step["op"]
        what = step.get("what", f"step {i} ({op})")
        if op == "expect":
            msg = conn.next_frame()
            if msg is None:
                deviation(what, "message", "none arrived (closed or silent)")
                return
            received += 1
            check_header(what, msg, step)
        elif op == "send":
            conn.send_frame(build(step))
        elif op == "storage":
            storage = Storage(step.get("entries", []), step.get("access", 3), step.get("marked_pages", True))
        elif op == "adstorage":
            ad_storage(conn, step, storage)
        elif op == "adrequest":
            ad_request(conn, step)
        elif op == "opserver":
            op_requests(conn, step)
        elif op == "cuts":
            cut_replies(conn, step)
        elif op == "listreply":
            list_replies(conn, step)
        elif op == "raw":
            conn.send_frame(bytes.fromhex(step["hex"]))
        elif op == "bytes":
            conn.sock.sendall(bytes.fromhex(step["hex"]))
        elif op == "ping":
            conn.pongs_due += 1
            conn.send_frame(NI_PING)
        elif op == "verreq":
            conn.version_answers_due += 1
            conn.send_frame(rterr(1))
        elif op == "sleep":
            time.sleep(step["ms"] / 1000.0)
        elif op == "close":
            break
        elif op == "expect_close":
            msg = conn.next_frame()
            if msg is not None:
                deviation(what, "message", f"{len(msg)} bytes where the close was due: {msg[:16].hex()}")
            elif not conn.closed:
                deviation(what, "close", "the client kept the connection open")
        else:
            deviation(what, "script", f"unknown step {op}")
    if conn.pongs_due:
        deviation("NI_PING", "answer", f"{conn.pongs_due} without NI_PONG")
    if conn.version_answers_due:
        deviation("NI_RTERR version request", "answer", "none")
    try:
        conn.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.sock.close()


def tls_context(tls):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls["cert"], tls["key"])
    version = tls.get("version")
    if version in ("1.2", "1.3"):
        v = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
        ctx.minimum_version = ctx.maximum_version = v
    return ctx


def tls_accept(ctx, s, n, steps):
    """The TLS handshake of connection n: the wrapped socket, or None."""
    s.settimeout(IDLE)
    want_fail = bool(steps) and steps[0].get("op") == "tls_fail"
    try:
        t = ctx.wrap_socket(s, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print(f"TLS HANDSHAKE FAIL {getattr(e, 'reason', None) or e}", flush=True)
        if not want_fail:
            deviation(f"connection {n}", "tls", f"handshake failed: {e}")
        s.close()
        return None
    print(f"TLS HANDSHAKE OK {t.version()}", flush=True)
    if want_fail:
        # A client that checks the certificate after the handshake must end
        # the connection without sending anything.
        msg = Conn(t).next_frame()
        if msg is not None:
            deviation(f"connection {n}", "tls", f"the client sent {len(msg)} bytes over a refused session")
        t.close()
        return None
    t.settimeout(None)
    return t


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    ctx = tls_context(script["tls"]) if "tls" in script else None
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    print(lsock.getsockname()[1], flush=True)
    for n, steps in enumerate(script["connections"]):
        r, _, _ = select.select([lsock], [], [], IDLE)
        if not r:
            deviation(f"connection {n}", "connect", "the client did not come")
            break
        s, _ = lsock.accept()
        if ctx is not None:
            s = tls_accept(ctx, s, n, steps)
            if s is None:
                continue
        run_connection(Conn(s), steps)
    idle = script.get("idle_ms", 0) / 1000.0
    if idle > 0:
        r, _, _ = select.select([lsock], [], [], idle)
        if r:
            deviation(f"connection {len(script['connections'])}", "connect", "a connection beyond the script")
    lsock.close()
    print(f"RECEIVED {received}", flush=True)
    print(f"DONE {len(deviations)}", flush=True)
    return 1 if deviations else 0


if __name__ == "__main__":
    sys.exit(main())
