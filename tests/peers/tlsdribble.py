#!/usr/bin/env python3
"""A relay on loopback that passes a TLS connection's bytes one at a time.

Listens on a free loopback port, prints "PORT <n>", takes one connection,
connects to 127.0.0.1:<--target> and relays both directions, sending each
byte by itself (TCP_NODELAY, a short pause after each), so that the
receiver sees every record split across many reads. A side's end is passed
on as the end of writing to the other side; the relay stops when both
sides ended, or after --limit seconds.
"""
import argparse
import select
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--pause", type=float, default=0.0001)
    ap.add_argument("--limit", type=float, default=30.0)
    a = ap.parse_args()
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(a.limit)
    print("PORT", ls.getsockname()[1], flush=True)
    left, _ = ls.accept()
    right = socket.create_connection(("127.0.0.1", a.target), timeout=a.limit)
    for s in (left, right):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(True)
    other = {left: right, right: left}
    pending = {left: b"", right: b""}  # bytes read from the key, not yet passed on
    ended = {left: False, right: False}
    end = time.monotonic() + a.limit
    while time.monotonic() < end and not (ended[left] and ended[right] and not pending[left] and not pending[right]):
        readers = [s for s in (left, right) if not ended[s]]
        busy = any(pending.values())
        r, _, _ = select.select(readers, [], [], 0 if busy else 0.2)
        for s in r:
            data = s.recv(4096)
            if data:
                pending[s] += data
            else:
                ended[s] = True
        for s in (left, right):
            if pending[s]:
                try:
                    other[s].send(pending[s][:1])
                except OSError:
                    pending[s] = b""
                    continue
                pending[s] = pending[s][1:]
                time.sleep(a.pause)
            if ended[s] and not pending[s]:
                try:
                    other[s].shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    print("DONE", flush=True)


if __name__ == "__main__":
    sys.exit(main())
