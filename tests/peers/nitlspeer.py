#!/usr/bin/env python3
"""A peer that speaks NI's framing (a 4-byte big-endian length before each
message) inside TLS, on Python's ssl module, for NI's tests on loopback.

Server (--serve): listens on a free loopback port and prints "PORT <n>",
takes one connection and, by --mode:
  echo       does the TLS handshake ("SNI <name>" for the server name the
             client asked for, "HANDSHAKE OK <version>" or "HANDSHAKE FAIL
             <reason>"), then sends every message it receives back
             unchanged until the client closes, and prints "ECHOED <count>
             <bytes>".
  hsclose    reads the client's first record (its hello) and closes the
             connection in the middle of the handshake; prints "CLOSED".
Client (--port): connects, prints the handshake line, sends one message of
--size bytes (byte i is (i*131 + 7 + (i>>8)) & 0xff), reads one message
back and prints "ECHO OK" when it is the same, else "ECHO BAD <detail>".

--version 1.2 or 1.3 pins the protocol version. Every wait ends after 20
seconds; the peer then ends by itself.
"""
import argparse
import socket
import ssl
import struct
import sys

WAIT = 20.0


def out(*parts):
    print(*parts, flush=True)


def pin(ctx, version):
    if version == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3


def pattern(n):
    return bytes(((i * 131 + 7 + (i >> 8)) & 0xFF) for i in range(n))


def recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def recv_frame(conn):
    head = recv_exact(conn, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    return recv_exact(conn, length) if length else b""


def send_frame(conn, payload):
    conn.sendall(struct.pack(">I", len(payload)) + payload)


def serve(a):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(WAIT)
    out("PORT", ls.getsockname()[1])
    try:
        raw, _ = ls.accept()
    except socket.timeout:
        out("NO CLIENT")
        return 1
    ls.close()
    raw.settimeout(WAIT)
    if a.mode == "hsclose":
        # The whole first record, so that the close is a plain end of stream.
        head = recv_exact(raw, 5)
        if head is not None:
            recv_exact(raw, struct.unpack(">H", head[3:5])[0])
        raw.close()
        out("CLOSED")
        return 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    pin(ctx, a.version)

    def sni(sock, name, c):
        out("SNI", name if name else "-")
    ctx.sni_callback = sni
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        out("HANDSHAKE FAIL", getattr(e, "reason", None) or str(e))
        return 0
    out("HANDSHAKE OK", conn.version())
    count = total = 0
    try:
        while True:
            msg = recv_frame(conn)
            if msg is None:
                break
            send_frame(conn, msg)
            count += 1
            total += len(msg)
    except (ssl.SSLError, OSError) as e:
        out("ERROR", str(e))
    out("ECHOED", count, total)
    try:
        conn.close()
    except OSError:
        pass
    return 0


def client(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(a.ca)
    pin(ctx, a.version)
    raw = socket.create_connection(("127.0.0.1", a.port), timeout=WAIT)
    try:
        conn = ctx.wrap_socket(raw, server_hostname=a.server_name)
    except (ssl.SSLError, OSError) as e:
        out("HANDSHAKE FAIL", getattr(e, "reason", None) or str(e))
        return 0
    out("HANDSHAKE OK", conn.version())
    data = pattern(a.size)
    send_frame(conn, data)
    back = recv_frame(conn)
    if back == data:
        out("ECHO OK")
    elif back is None:
        out("ECHO BAD closed")
    else:
        first = next((i for i, (x, y) in enumerate(zip(back, data)) if x != y), min(len(back), len(data)))
        out("ECHO BAD", len(back), "bytes, first difference at", first)
    conn.close()
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serve", action="store_true")
    p.add_argument("--mode", default="echo", choices=["echo", "hsclose"])
    p.add_argument("--port", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--server-name", default="localhost")
    p.add_argument("--version", default="any")
    p.add_argument("--size", type=int, default=28000)
    a = p.parse_args()
    return serve(a) if a.serve else client(a)


if __name__ == "__main__":
    sys.exit(main())
