#!/usr/bin/env python3
"""A TLS peer on loopback for the SSL adapter's tests, on Python's ssl module.

Server: listens on a free loopback port, prints "PORT <n>", takes one
connection, prints "SNI <name>" for the server name the client asked for,
"HANDSHAKE OK <version> <alpn>" or "HANDSHAKE FAIL <reason>", and
"CLIENT_CERT <subject>" when the client sent a certificate and
"TLS_UNIQUE <hex>" when the connection has that channel binding; then it sends
"hello\\n", reads until the client closes and ends.
Client: connects to --port, prints the same handshake lines, reads a line
and closes. Either side gives up after 20 seconds.
"""
import argparse
import socket
import ssl
import sys


def out(*parts):
    print(*parts, flush=True)


def versions(ctx, v):
    if v == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif v == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3


def report(conn):
    out("HANDSHAKE OK", conn.version(), conn.selected_alpn_protocol() or "-")
    try:
        unique = conn.get_channel_binding("tls-unique")
    except ValueError:
        unique = None
    if unique:
        out("TLS_UNIQUE", unique.hex())
    cert = conn.getpeercert()
    if cert:
        subject = ",".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn)
        out("CLIENT_CERT", subject)


def server(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    versions(ctx, a.version)
    if a.ca:
        ctx.load_verify_locations(a.ca)
    ctx.verify_mode = {"none": ssl.CERT_NONE, "optional": ssl.CERT_OPTIONAL,
                       "required": ssl.CERT_REQUIRED}[a.verify]
    if a.alpn:
        ctx.set_alpn_protocols(a.alpn.split(","))

    def sni(sock, name, c):
        out("SNI", name if name else "-")
    ctx.sni_callback = sni
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(20)
    out("PORT", ls.getsockname()[1])
    raw, _ = ls.accept()
    raw.settimeout(20)
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        out("HANDSHAKE FAIL", getattr(e, "reason", None) or e)
        raw.close()
        return
    report(conn)
    try:
        conn.sendall(b"hello\n")
        while conn.recv(4096):
            pass
    except (ssl.SSLError, OSError):
        pass
    conn.close()


def client(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    versions(ctx, a.version)
    if a.ca:
        ctx.load_verify_locations(a.ca)
    else:
        ctx.verify_mode = ssl.CERT_NONE
    if a.cert:
        ctx.load_cert_chain(a.cert, a.key)
    if a.alpn:
        ctx.set_alpn_protocols(a.alpn.split(","))
    raw = socket.create_connection(("127.0.0.1", a.port), timeout=20)
    try:
        conn = ctx.wrap_socket(raw, server_hostname=a.sni)
    except (ssl.SSLError, OSError) as e:
        out("HANDSHAKE FAIL", getattr(e, "reason", None) or e)
        return
    report(conn)
    try:
        out("READ", conn.recv(4096).decode(errors="replace").strip())
    except (ssl.SSLError, OSError) as e:
        out("READ FAIL", e)
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("server", "client"))
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--verify", default="none", choices=("none", "optional", "required"))
    p.add_argument("--version", default="any")
    p.add_argument("--alpn")
    p.add_argument("--port", type=int)
    p.add_argument("--sni")
    a = p.parse_args()
    (server if a.mode == "server" else client)(a)


if __name__ == "__main__":
    sys.exit(main())
