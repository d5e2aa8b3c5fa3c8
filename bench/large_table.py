#!/usr/bin/env python3
"""Start-up and shutdown of `wordtally serve --sql-dsn` on a table of many
finished rows against an empty table, side by side for several builds.

  SQL_DSN=postgresql://... bench/large_table.py BIN [BIN...]

For each binary: a schema of its own; `serve` run once to make the table (with
whatever indexes that binary makes), then ROWS finished rows added with one
INSERT ... SELECT generate_series (task[0] .. task[ROWS-1], SUCCEEDED) and
ANALYZE; one more start, not timed, lets the binary upgrade the table (an
index build that happens once). Then ROUNDS rounds, each timing, on the full
table and on an empty table of its own: the start (from exec to the line
"http=... admin=...") and the shutdown (from SIGTERM to the exit, with a few
QUEUED and RUNNING rows to cancel). The summary gives the medians and the
difference full - empty per binary; the goal is within 1 s. A binary that
does not start on the full table (one with a ceiling on task numbers below
ROWS) is reported with what it wrote and left out of the rounds.

Environment: SQL_DSN (scripts/testdb start prints one), ROWS [30000000],
ROUNDS [3], OPEN [8] open rows seeded before each shutdown (numbered from
ROWS + 10). With UPGRADE=1 and two binaries or more, after the rounds the
last binary starts twice on the full table the first one made and ran (an
upgrade of an older build's table: its first start builds what is missing),
each start and shutdown timed.
"""

import os
import signal
import statistics
import subprocess
import sys
import time


def psql(dsn, sql):
    env = dict(os.environ, PGOPTIONS="--client-min-messages=warning")
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", dsn, "-c", sql], check=True,
                   stdout=subprocess.DEVNULL, env=env)


def with_schema(dsn, schema):
    sep = "&" if "?" in dsn else "?"
    return f"{dsn}{sep}options=-csearch_path%3D{schema}"


class StartFailed(Exception):
    pass


def start(binary, dsn):
    """Starts serve; gives the process and the seconds until its line."""
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, "serve", "--sql-dsn", dsn], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    seconds = time.monotonic() - t0
    if not line.startswith("http="):
        proc.kill()
        _, err = proc.communicate()
        raise StartFailed(f"exit {proc.returncode} after {seconds:.2f} s: {line!r} {err.strip()!r}")
    return proc, seconds


def stop(proc):
    """SIGTERM; gives the seconds until the exit and what it wrote on stderr."""
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    return time.monotonic() - t0, err.strip(), proc.returncode


def seed_open(dsn, schema, count, base):
    ids = [f"task[{base + i}]" for i in range(count)]
    rows = ", ".join(f"('{tid}', 'open', '{'QUEUED' if i % 2 else 'RUNNING'}')" for i, tid in enumerate(ids))
    listed = ", ".join(f"'{tid}'" for tid in ids)
    psql(dsn, f"SET search_path = {schema}; DELETE FROM lex_tasks WHERE id IN ({listed}); "
              f"INSERT INTO lex_tasks (id, input_text, status) VALUES {rows}")


def once(binary, dsn, schema, open_rows, base):
    """One timed start and shutdown on the schema's table."""
    run_dsn = with_schema(dsn, schema)
    proc, started = start(binary, run_dsn)
    seed_open(dsn, schema, open_rows, base)
    stopped, err, status = stop(proc)
    return started, stopped, status, err


def main():
    binaries = sys.argv[1:]
    dsn = os.environ.get("SQL_DSN", "")
    if not binaries or not dsn:
        print(__doc__, file=sys.stderr)
        return 2
    rows = int(os.environ.get("ROWS", "30000000"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    open_rows = int(os.environ.get("OPEN", "8"))
    with open("/proc/loadavg") as f:
        print("load average at start:", " ".join(f.read().split()[:3]), flush=True)
    schemas = {}
    results = {}
    refused = {}  # binary -> how it failed to start on the full table
    try:
        for i, b in enumerate(binaries):
            full, empty = f"wt_large_{os.getpid()}_{i}", f"wt_empty_{os.getpid()}_{i}"
            schemas[b] = (full, empty)
            for s in (full, empty):
                psql(dsn, f"DROP SCHEMA IF EXISTS {s} CASCADE; CREATE SCHEMA {s}")
                proc, _ = start(b, with_schema(dsn, s))
                stop(proc)
            t0 = time.monotonic()
            psql(dsn, f"SET search_path = {full}; INSERT INTO lex_tasks (id, input_text, status, words, bytes, "
                      f"runes) SELECT 'task[' || n || ']', 'alpha beta gamma', 'SUCCEEDED', 3, 16, 16 "
                      f"FROM generate_series(0, {rows - 1}) n; ANALYZE lex_tasks")
            loaded = time.monotonic() - t0
            try:
                proc, upgrade = start(b, with_schema(dsn, full))
            except StartFailed as e:
                refused[b] = str(e)
                print(f"{b}: {rows} rows loaded in {loaded:.0f} s; does not start on them: {e}", flush=True)
                psql(dsn, f"DROP SCHEMA IF EXISTS {full} CASCADE")
                continue
            stop(proc)
            print(f"{b}: {rows} rows loaded in {loaded:.0f} s; first start (upgrade) {upgrade:.2f} s", flush=True)
        for r in range(rounds):
            for b in binaries:
                full, empty = schemas[b]
                if b in refused:
                    continue
                for kind, schema in (("empty", empty), ("full", full)):
                    started, stopped, status, err = once(b, dsn, schema, open_rows, rows + 10)
                    results.setdefault((b, kind), []).append((started, stopped))
                    print(f"round {r + 1} {kind:5} {b}: start {started:.3f} s, shutdown {stopped:.3f} s, "
                          f"status {status}{', stderr: ' + err if err else ''}", flush=True)
        if os.environ.get("UPGRADE") == "1" and len(binaries) > 1 and binaries[0] not in refused:
            old, new = binaries[0], binaries[-1]
            for n in ("first", "second"):
                started, stopped, status, err = once(new, dsn, schemas[old][0], open_rows, rows + 10)
                print(f"upgrade: {n} start of {new} on the table of {old}: start {started:.3f} s, shutdown "
                      f"{stopped:.3f} s, status {status}{', stderr: ' + err if err else ''}", flush=True)
    finally:
        for full, empty in schemas.values():
            for s in (full, empty):
                psql(dsn, f"DROP SCHEMA IF EXISTS {s} CASCADE")
    with open("/proc/loadavg") as f:
        print("load average at end:", " ".join(f.read().split()[:3]))
    print()
    print(f"== summary: medians of {rounds} rounds, seconds ({rows} finished rows against an empty table)")
    print(f"{'binary':40} {'start empty':>11} {'start full':>11} {'+':>7} {'stop empty':>11} {'stop full':>10} {'+':>7}")
    for b in binaries:
        if b in refused:
            print(f"{b:40} does not start on the full table: {refused[b]}")
            continue
        e = results[(b, "empty")]
        f = results[(b, "full")]
        se, sf = statistics.median(x[0] for x in e), statistics.median(x[0] for x in f)
        te, tf = statistics.median(x[1] for x in e), statistics.median(x[1] for x in f)
        print(f"{b:40} {se:11.3f} {sf:11.3f} {sf - se:7.3f} {te:11.3f} {tf:10.3f} {tf - te:7.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
