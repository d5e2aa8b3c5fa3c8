#!/usr/bin/env python3
"""Liveness of `wordtally serve --sql-dsn` while its database stalls lookups.

Starts a throwaway PostgreSQL (scripts/testdb) and one `serve` on it, creates
TASKS tasks, then opens CONNS keep-alive connections that each look a task up
again and again (GET /tasks/task[N]). While they run, a psql session locks
lex_tasks (ACCESS EXCLUSIVE) for LOCK seconds, so every lookup waits for the
lock until its 2-second database deadline. Meanwhile a prober sends
GET /health on a fresh connection every PERIOD seconds and times each answer
(connect to last byte). Prints the probes' median, p99 and maximum and the
lookups' answers by status, and checks p99 against the goal (50 ms).

  bench/health_under_lock.py [--binary build-rel/wordtally] [--conns 600] [--lock 8]

The load runs in a process of its own (asyncio), so that the prober's
timings do not wait for it; serve, PostgreSQL and both share the machine's
cores. Not a test.
"""

import argparse
import asyncio
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_P99_MS = 50.0


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))] if s else 0.0


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


# ---------------------------------------------------------------------------
# The load: its own process.

async def lookup_loop(port, index, tasks, stop, counts, ready):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    first = True
    n = 0
    while not stop.is_set():
        path = f"/tasks/task%5B{(index + n) % tasks}%5D"
        n += 1
        writer.write(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = await reader.readuntil(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        body = await reader.readexactly(int(m.group(1)) if m else 0)
        status = int(head[9:12])
        key = str(status) if status == 200 else f"{status} {body.decode(errors='replace').strip()}"
        counts[key] = counts.get(key, 0) + 1
        if first:
            first = False
            ready.append(index)
        if re.search(rb"(?im)^connection: close", head):
            break
    writer.close()


async def load_main(port, conns, tasks):
    stop = asyncio.Event()
    counts, ready = {}, []
    loops = [asyncio.create_task(lookup_loop(port, i, tasks, stop, counts, ready)) for i in range(conns)]
    while len(ready) < conns:
        await asyncio.sleep(0.05)
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    # Standard input: "mark" starts counting afresh, its end stops the load.
    marks = asyncio.Queue()
    loop.add_reader(sys.stdin.fileno(), lambda: marks.put_nowait(sys.stdin.readline()))
    while True:
        line = await marks.get()
        if not line:
            break
        counts.clear()
    stop.set()
    print(" ".join(f"{k.replace(' ', '_')}={v}" for k, v in sorted(counts.items())), flush=True)
    for t in loops:
        t.cancel()


# ---------------------------------------------------------------------------
# The driver.

def http_get(port, path, timeout=30.0):
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else None, time.monotonic() - t0


def psql(dsn, sql):
    return subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql],
                          check=True, capture_output=True, text=True).stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-rel", "wordtally"))
    ap.add_argument("--conns", type=int, default=600)
    ap.add_argument("--tasks", type=int, default=50)
    ap.add_argument("--lock", type=float, default=8.0)
    ap.add_argument("--period", type=float, default=0.02)
    ap.add_argument("--load", nargs=3, metavar=("PORT", "CONNS", "TASKS"), help=argparse.SUPPRESS)
    opts = ap.parse_args()
    raise_nofile(2 * opts.conns + 1024)
    if opts.load:
        asyncio.run(load_main(*map(int, opts.load)))
        return 0

    work = tempfile.mkdtemp(prefix="wordtally-health-bench.")
    os.chmod(work, 0o755)  # the cluster directory inside belongs to the postgres user
    pgdir = os.path.join(work, "pg")
    os.mkdir(pgdir)
    out = subprocess.run([os.path.join(ROOT, "scripts", "testdb"), "start", pgdir], check=True,
                         capture_output=True, text=True).stdout
    dsn = re.search(r"export WORDTALLY_TEST_DSN='([^']*)'", out).group(1)
    serve = load = lock = None
    try:
        serve = subprocess.Popen([opts.binary, "serve", "--sql-dsn", dsn], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        line = serve.stdout.readline().decode()
        port = int(re.match(r"http=127\.0\.0\.1:(\d+) ", line).group(1))
        for i in range(opts.tasks):
            body = b'{"text":"liveness probe text"}'
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            while s.recv(65536):
                pass
            s.close()
        while psql(dsn, "SELECT count(*) FROM lex_tasks WHERE status IN ('QUEUED','RUNNING')").strip() != "0":
            time.sleep(0.05)  # the workers finish the tasks: nothing to wait on but time

        load = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--load", str(port), str(opts.conns),
                                 str(opts.tasks)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if load.stdout.readline().strip() != "ready":
            sys.exit("health_under_lock: the load did not start")
        baseline = [http_get(port, "/health")[1] for _ in range(20)]

        lock = subprocess.Popen(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", dsn],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lock.stdin.write("BEGIN;\nLOCK TABLE lex_tasks IN ACCESS EXCLUSIVE MODE;\n\\echo locked\n")
        lock.stdin.flush()
        if not select.select([lock.stdout], [], [], 30)[0] or lock.stdout.readline().strip() != "locked":
            sys.exit("health_under_lock: the table could not be locked")
        load.stdin.write("mark\n")
        load.stdin.flush()
        t_lock = time.monotonic()
        probes, failed = [], 0
        while time.monotonic() - t_lock < opts.lock:
            status, took = http_get(port, "/health")
            if status == 200:
                probes.append(took)
            else:
                failed += 1
            time.sleep(max(0.0, opts.period - took))
        lock.stdin.write("COMMIT;\n\\q\n")
        lock.stdin.close()
        lock.wait(30)
        held = time.monotonic() - t_lock
        load.stdin.close()
        lookups = load.stdout.readline().strip()
        load.wait(30)

        ms = [p * 1000 for p in probes]
        p99 = percentile(ms, 99)
        print(f"health_under_lock: conns={opts.conns} lock_s={held:.1f} probes={len(ms)} failed={failed} "
              f"baseline_median_ms={percentile([b * 1000 for b in baseline], 50):.2f} "
              f"median_ms={percentile(ms, 50):.2f} p99_ms={p99:.2f} max_ms={max(ms, default=0):.2f} "
              f"lookups_during_lock: {lookups}", flush=True)
        print(f"health_under_lock: p99 {p99:.1f} ms {'meets' if p99 <= GOAL_P99_MS else 'misses'} "
              f"the goal of {GOAL_P99_MS:.0f} ms", flush=True)
    finally:
        for p in (load, lock, serve):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run([os.path.join(ROOT, "scripts", "testdb"), "stop", pgdir], capture_output=True)
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
