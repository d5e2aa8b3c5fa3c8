#!/usr/bin/env python3
"""Memory that `wordtally serve` keeps per task, side by side for several builds.

  bench/task_memory.py BIN [BIN...]          in memory, 100000 tasks each
  SQL_DSN=postgresql://... bench/task_memory.py BIN [BIN...]   also with --sql-dsn

For each binary and mode: start `serve --workers 2 --queue-capacity 128
--max-words 100000` (with --sql-dsn: on a schema of its own), create WARMUP
tasks and wait for them, read VmRSS, create TASKS more (a refused create, 503,
is sent again, so exactly TASKS are accepted), wait until every one of them is
terminal, wait SETTLE seconds, read VmRSS again. Bytes per task = the growth /
TASKS. The binaries run one after another in each of ROUNDS rounds; the
summary gives the median per binary and mode.

Environment: TASKS [100000] (SQL_TASKS [20000] with a database), WARMUP [2000],
CLIENTS [8] keep-alive connections, SETTLE [1] seconds, ROUNDS [1],
SQL_DSN (a PostgreSQL connection string; scripts/testdb start prints one).
The text of every task is "alpha beta gamma".

CHECKPOINTS / SQL_CHECKPOINTS (comma-separated task counts, e.g.
1000000,5000000) replace TASKS / SQL_TASKS for their mode: RSS is read after
each count of tasks (all terminal, then SETTLE), and the summary gives the
growth from the first checkpoint to the last, which is flat when nothing is
kept per finished task.

With SQL_LOAD=wrk the database mode creates its tasks with wrk (bench/
post_task.lua, 16-byte texts, CLIENTS connections) in bursts until the table
holds at least the count, then waits until no row is open: millions of tasks
in minutes rather than hours. Counts then overshoot by at most one burst.
"""

import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time

TEXT = json.dumps({"text": "alpha beta gamma"})


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Serve:
    def __init__(self, binary, dsn):
        args = [binary, "serve", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "--workers", "2",
                "--queue-capacity", "128", "--max-words", "100000"]
        if dsn:
            args += ["--sql-dsn", dsn]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("http="):
            raise RuntimeError(f"{binary} did not start: {line!r} {self.proc.stderr.read()}")
        self.port = int(line.split()[0].rsplit(":", 1)[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def create(serve, count, clients):
    """Creates exactly `count` tasks over `clients` connections; gives their numbers."""
    numbers = []
    lock = threading.Lock()
    per = [count // clients + (1 if i < count % clients else 0) for i in range(clients)]

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", serve.port)
        mine = []
        while len(mine) < n:
            conn.request("POST", "/tasks", TEXT, {"Content-Type": "application/json"})
            r = conn.getresponse()
            body = r.read()
            if r.status == 202:
                mine.append(int(json.loads(body)["id"][5:-1]))
            elif r.status != 503:
                raise RuntimeError(f"create answered {r.status}: {body!r}")
        conn.close()
        with lock:
            numbers.extend(mine)

    threads = [threading.Thread(target=client, args=(n,)) for n in per]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return numbers


def wait_terminal(serve, numbers):
    """Waits until the highest numbers (the last to run) are all terminal."""
    conn = http.client.HTTPConnection("127.0.0.1", serve.port)
    for n in sorted(numbers)[-200:]:
        while True:
            conn.request("GET", f"/tasks/task[{n}]")
            r = conn.getresponse()
            doc = json.loads(r.read())
            if doc["status"] in ("SUCCEEDED", "FAILED", "CANCELED"):
                if doc["status"] != "SUCCEEDED" or doc["words"] != 3:
                    raise RuntimeError(f"unexpected task document {doc}")
                break
            time.sleep(0.02)
    conn.close()


def query_int(dsn, sql):
    env = dict(os.environ, PGOPTIONS="--client-min-messages=warning")
    out = subprocess.run(["psql", "-qtA", "-v", "ON_ERROR_STOP=1", dsn, "-c", sql], check=True,
                         capture_output=True, text=True, env=env).stdout
    return int(out.strip())


def create_with_wrk(serve, dsn, at_least, clients):
    """Creates tasks with wrk until the table holds at_least rows; waits until none is open."""
    bench = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, WT_BENCH_DIR=bench, WT_TEXT_BYTES="16")
    rate = 500.0
    while True:
        rows = query_int(dsn, "SELECT count(*) FROM lex_tasks")
        if rows >= at_least:
            break
        seconds = max(1, min(30, int((at_least - rows) / rate) + 1))
        t0 = time.monotonic()
        subprocess.run(["wrk", "-t1", f"-c{clients}", f"-d{seconds}s", "-s", os.path.join(bench, "post_task.lua"),
                        f"http://127.0.0.1:{serve.port}/tasks"], check=True, stdout=subprocess.DEVNULL, env=env)
        added = query_int(dsn, "SELECT count(*) FROM lex_tasks") - rows
        rate = max(100.0, added / (time.monotonic() - t0))
    while query_int(dsn, "SELECT count(*) FROM lex_tasks WHERE status IN ('QUEUED', 'RUNNING')"):
        time.sleep(0.2)


def measure(binary, dsn, checkpoints, warmup, clients, settle, wrk):
    """RSS after the warmup and after each checkpoint's count of tasks."""
    serve = Serve(binary, dsn)
    try:
        wait_terminal(serve, create(serve, warmup, clients))
        time.sleep(settle)
        rss = [rss_kib(serve.proc.pid)]
        t0 = time.monotonic()
        done = 0
        for c in checkpoints:
            if wrk:
                create_with_wrk(serve, dsn, warmup + c, clients)
            else:
                wait_terminal(serve, create(serve, c - done, clients))
            done = c
            time.sleep(settle)
            rss.append(rss_kib(serve.proc.pid))
        return rss, time.monotonic() - t0
    finally:
        serve.stop()


def psql(dsn, sql):
    env = dict(os.environ, PGOPTIONS="--client-min-messages=warning")
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", dsn, "-c", sql], check=True,
                   stdout=subprocess.DEVNULL, env=env)


def main():
    binaries = sys.argv[1:]
    if not binaries:
        print(__doc__, file=sys.stderr)
        return 2
    def checkpoints(name, tasks_name, default):
        value = os.environ.get(name)
        if value:
            return [int(c) for c in value.split(",")]
        return [int(os.environ.get(tasks_name, default))]

    warmup = int(os.environ.get("WARMUP", "2000"))
    clients = int(os.environ.get("CLIENTS", "8"))
    settle = float(os.environ.get("SETTLE", "1"))
    rounds = int(os.environ.get("ROUNDS", "1"))
    dsn = os.environ.get("SQL_DSN", "")
    with open("/proc/loadavg") as f:
        print("load average at start:", " ".join(f.read().split()[:3]))
    modes = [("memory", None, checkpoints("CHECKPOINTS", "TASKS", "100000"))]
    if dsn:
        modes.append(("sql", dsn, checkpoints("SQL_CHECKPOINTS", "SQL_TASKS", "20000")))
    results = {}
    growth = {}
    for r in range(rounds):
        for mode, mode_dsn, points in modes:
            for i, b in enumerate(binaries):
                run_dsn = None
                if mode_dsn:
                    schema = f"wt_task_memory_{os.getpid()}_{r}_{i}"
                    psql(mode_dsn, f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}")
                    sep = "&" if "?" in mode_dsn else "?"
                    run_dsn = f"{mode_dsn}{sep}options=-csearch_path%3D{schema}"
                try:
                    rss, secs = measure(b, run_dsn, points, warmup, clients, settle,
                                        bool(mode_dsn) and os.environ.get("SQL_LOAD") == "wrk")
                finally:
                    if mode_dsn:
                        psql(mode_dsn, f"DROP SCHEMA IF EXISTS {schema} CASCADE")
                per = (rss[-1] - rss[0]) * 1024 / points[-1]
                results.setdefault((mode, b), []).append(per)
                at = ", ".join(f"{c} tasks: {kib} KiB" for c, kib in zip(points, rss[1:]))
                print(f"round {r + 1} {mode:6} {b}: {points[-1]} tasks in {secs:.1f} s, RSS after warmup "
                      f"{rss[0]} KiB, {at}; {per:.1f} bytes per task", flush=True)
                if len(points) > 1:
                    growth.setdefault((mode, b), []).append(rss[-1] - rss[1])
    with open("/proc/loadavg") as f:
        print("load average at end:", " ".join(f.read().split()[:3]))
    print()
    print("== summary: bytes of RSS kept per task (median of rounds)")
    for (mode, b), values in results.items():
        print(f"{mode:6} {statistics.median(values):8.1f}  {b}")
    if growth:
        print("== summary: RSS growth from the first checkpoint to the last, KiB (median of rounds)")
        for (mode, b), values in growth.items():
            print(f"{mode:6} {statistics.median(values):8.0f}  {b}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
