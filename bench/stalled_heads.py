#!/usr/bin/env python3
"""Memory of `wordtally serve` while clients hold request heads unfinished.

Starts one in-memory `serve`, then opens CLIENTS connections that each send
HEAD_BYTES bytes of a request head (a request line, a Host field and one long
field, never the empty line that ends the head) and then stop sending. Once
every client has sent all it could (or was refused), the resident memory of
the process settles; the figures are read from /proc/PID/status.

  bench/stalled_heads.py [--binary build-rel/wordtally] [--clients 300] [--head-bytes 1000000] [--later 15]

Prints one line of figures: RSS before (after start-up and one request),
with the stalled clients held (once it settles), its peak (VmHWM), RSS
again LATER seconds on (the allocator returns freed pages after a while),
how many clients were answered 431 and closed, and how many are still
held. Not a test.
"""

import argparse
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else -1


def settled_rss(pid, steady=1.0, timeout=30.0):
    """RSS once it has not changed by more than 1 MiB for steady seconds."""
    deadline = time.monotonic() + timeout
    last, since = status_kib(pid, "VmRSS"), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < steady:
        time.sleep(0.1)  # another process's memory: nothing to wait on but time
        now = status_kib(pid, "VmRSS")
        if abs(now - last) > 1024:
            last, since = now, time.monotonic()
    return status_kib(pid, "VmRSS")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-rel", "wordtally"))
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--head-bytes", type=int, default=1000000)
    ap.add_argument("--later", type=float, default=15.0, help="seconds until RSS is read once more")
    opts = ap.parse_args()

    want = opts.clients * 2 + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    proc = subprocess.Popen([opts.binary, "serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = proc.stdout.readline().decode()
        m = re.match(r"http=127\.0\.0\.1:(\d+) ", line)
        if not m:
            sys.exit(f"stalled_heads: serve did not start: {line!r}")
        port = int(m.group(1))
        probe = socket.create_connection(("127.0.0.1", port))
        probe.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while probe.recv(65536):
            pass
        probe.close()
        before = settled_rss(proc.pid)

        head = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: "
        head += b"f" * (opts.head_bytes - len(head))
        sel = selectors.DefaultSelector()
        pending = {}
        for _ in range(opts.clients):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            pending[s] = 0
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        closed, replies = 0, {}
        t0 = time.monotonic()
        # Sends every head as far as the server takes it, then reads what
        # the server answers until it has been quiet for 2 s (a refused
        # client is answered 431 and closed within a second).
        quiet_since = time.monotonic()
        while time.monotonic() - t0 < 120 and time.monotonic() - quiet_since < 2.0:
            events = sel.select(timeout=0.2)
            if events:
                quiet_since = time.monotonic()
            for key, mask in events:
                s = key.fileobj
                if mask & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    replies[s] = replies.get(s, b"") + data
                    if not data:
                        closed += 1
                        sel.unregister(s)
                        del pending[s]
                        continue
                if mask & selectors.EVENT_WRITE and s in pending:
                    try:
                        n = s.send(head[pending[s]:pending[s] + 65536])
                    except OSError:
                        n = 0
                    pending[s] += n
                    if pending[s] >= len(head):
                        sel.modify(s, selectors.EVENT_READ)
        answered_431 = sum(1 for r in replies.values() if r.startswith(b"HTTP/1.1 431 "))
        held = settled_rss(proc.pid)
        peak = status_kib(proc.pid, "VmHWM")
        time.sleep(opts.later)  # freed memory goes back to the system after a while
        later = status_kib(proc.pid, "VmRSS")
        print(f"stalled_heads: clients={opts.clients} head_bytes={opts.head_bytes} "
              f"rss_before_mib={before / 1024:.1f} rss_held_mib={held / 1024:.1f} peak_mib={peak / 1024:.1f} "
              f"rss_{opts.later:g}s_later_mib={later / 1024:.1f} "
              f"answered_431={answered_431} closed={closed} held={opts.clients - closed}", flush=True)
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
