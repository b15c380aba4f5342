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

Written from the protocol descriptions alone; it shares no code with the
library it tests.
"""
import json
import select
import socket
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
        r, _, _ = select.select([self.sock], [], [], left)
        if not r:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionError:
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


received = 0


def run_connection(conn, steps):
    global received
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


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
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
        run_connection(Conn(s), steps)
    lsock.close()
    print(f"RECEIVED {received}", flush=True)
    print(f"DONE {len(deviations)}", flush=True)
    return 1 if deviations else 0


if __name__ == "__main__":
    sys.exit(main())
