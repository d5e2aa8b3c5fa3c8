#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET of PATH on
each, reads each response in full, prints "ready N" and then holds every
connection open until its standard input ends (or it is killed).

usage: idle_conns.py PORT N PATH
"""
import selectors
import signal
import socket
import sys


def main():
    port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        socks.append(s)
    sel = selectors.DefaultSelector()
    pending = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        pending[s] = b""
    done = 0
    while pending:
        events = sel.select(timeout=30)
        if not events:
            sys.exit(f"idle_conns: {len(pending)} responses still missing after 30 s")
        for key, _ in events:
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                sys.exit("idle_conns: the server closed a connection")
            buf = pending[s] + data
            head, sep, body = buf.partition(b"\r\n\r\n")
            if sep:
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                if len(body) >= length:
                    if not head.startswith(b"HTTP/1.1 200"):
                        sys.exit("idle_conns: unexpected answer " + head.split(b"\r\n")[0].decode())
                    sel.unregister(s)
                    del pending[s]
                    done += 1
                    continue
            pending[s] = buf
    print(f"ready {done}", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
