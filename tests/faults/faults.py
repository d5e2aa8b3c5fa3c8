#!/usr/bin/env python3
"""Fault and load tests of `wordtally serve`, end to end.

Runs the built binary against real sockets and a real PostgreSQL and checks
that no accepted task is lost and that every answer is one the service
promises, under load, a database that goes away or hangs, SIGKILL, SIGTERM,
slow and idle clients, and hostile input; and with several processes sharing
one table behind nginx, a process killed, stopped, replaced or refused.

  tests/faults/faults.py --binary build/wordtally                 # every scenario
  tests/faults/faults.py --binary build/wordtally --scenario sigkill --scenario hostile
  tests/faults/faults.py --list

The database scenarios need WORDTALLY_TEST_DSN (./scripts/test exports it;
or run `scripts/testdb start DIR` and export the line it prints): without it
the run fails, it never skips. Each scenario works in a schema of its own;
the scenarios that take the database away (stopped, or frozen with SIGSTOP)
share a private cluster made for the run, so no other test is disturbed.
The scenarios of several processes put nginx in front of them (scripts/setup
installs it; it runs from a temporary directory on a free loopback port).

Each scenario prints one figures line; the run ends with "faults: N passed,
M failed" and exits 1 when any scenario found a violation.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True  # leave the source tree as it is
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import (ABANDONED_REASON, HANG_GUARD, OPEN, SHUTDOWN_DEADLINE, SHUTDOWN_MARGIN, TERMINAL,  # noqa: E402
                     Checker, Client, Cluster, HarnessError, Schema, Server, TextMaker, percentile, task_number,
                     wait_terminal)

SCENARIOS = {}


def scenario(name, needs_db):
    def register(fn):
        SCENARIOS[name] = (fn, needs_db, (fn.__doc__ or "").strip().splitlines()[0])
        return fn
    return register


class Env:
    """What one scenario gets: options, and cleanup of what it started."""

    def __init__(self, binary, admin_dsn, seed, shared):
        self.shared = shared
        self.binary = binary
        self.admin_dsn = admin_dsn
        self.seed = seed
        self._cleanup = []

    def server(self, args=(), nofile=None, listen="127.0.0.1:0"):
        s = Server(self.binary, args, nofile=nofile, listen=listen)
        self._cleanup.append(s.stop)
        return s

    def cleanup(self, fn):
        """Calls fn when the scenario ends, however it ends."""
        self._cleanup.append(fn)

    def schema(self, tag, cluster=None):
        """A fresh schema on the test database, or on the private cluster."""
        if cluster is None and not self.admin_dsn:
            raise HarnessError("WORDTALLY_TEST_DSN is not set")
        s = Schema(cluster.dsn if cluster else self.admin_dsn, tag)
        self._cleanup.append(s.drop)
        return s

    def cluster(self):
        """The run's private PostgreSQL, which scenarios may stop, start or
        freeze; made on first use (initdb takes seconds), removed at the end.
        It is running and awake whenever a scenario begins."""
        if self.shared.get("cluster") is None:
            t0 = time.monotonic()
            self.shared["cluster"] = Cluster()
            print(f"faults: private PostgreSQL cluster made in {time.monotonic() - t0:.1f}s", flush=True)
        return self.shared["cluster"]

    def close(self):
        while self._cleanup:
            try:
                self._cleanup.pop()()
            except Exception:  # cleanup must not hide the scenario's result
                traceback.print_exc()


# ---------------------------------------------------------------------------
# Load: concurrent clients that create, poll and (optionally) cancel.

class Expect:
    __slots__ = ("status", "words", "bytes", "runes", "text")

    def __init__(self, status, words, nbytes, runes, text):
        self.status, self.words, self.bytes, self.runes, self.text = status, words, nbytes, runes, text


class Load:
    """clients threads against one port until stop is set or end passes.

    Every answer is kept as (kind, reply, task id or None, Expect or None);
    accepted maps each id answered 202 to what its task must end as. Texts
    over the word limit (over_limit of them) must end FAILED.
    """

    def __init__(self, port, clients, seed, max_words, cancel_every=0, over_limit=0.1, timeout=HANG_GUARD):
        self.port = port
        self.clients = clients
        self.seed = seed
        self.max_words = max_words
        self.cancel_every = cancel_every
        self.over_limit = over_limit
        self.timeout = timeout
        self.stop = threading.Event()
        self.records = []
        self.accepted = {}
        self.duplicates = []
        self.canceled_ids = set()
        self._mu = threading.Lock()
        self._threads = []
        self._watches = []

    def watch(self, pred):
        """An event set once an answer arrives (from now on) for which
        pred(kind, reply) holds: what a scenario waits for instead of time."""
        ev = threading.Event()
        with self._mu:
            self._watches.append((pred, ev))
        return ev

    def start(self, seconds):
        self.started = time.monotonic()
        end = self.started + seconds
        for i in range(self.clients):
            t = threading.Thread(target=self._client, args=(i, end), daemon=True)
            t.start()
            self._threads.append(t)

    def join(self, timeout=HANG_GUARD):
        deadline = time.monotonic() + timeout
        for t in self._threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if any(t.is_alive() for t in self._threads):
            raise HarnessError("load clients did not end")

    def run(self, seconds):
        self.start(seconds)
        self.join(seconds + HANG_GUARD)

    def _client(self, index, end):
        rng = random.Random(self.seed * 1000 + index)
        maker = TextMaker(self.seed * 1000 + index, self.max_words)
        client = Client(self.port, self.timeout)
        mine = []
        records = []
        i = 0
        try:
            while not self.stop.is_set() and time.monotonic() < end:
                i += 1
                if mine and self.cancel_every and i % self.cancel_every == 0:
                    tid = rng.choice(mine)
                    with self._mu:
                        self.canceled_ids.add(tid)
                    records.append(("cancel", client.cancel(tid), tid, None))
                elif mine and i % 2 == 0:
                    tid = rng.choice(mine)
                    records.append(("lookup", client.lookup(tid), tid, None))
                else:
                    if rng.random() < self.over_limit:
                        text, _, nb, nr = maker.make(self.max_words + rng.randint(1, 3))
                        exp = Expect("FAILED", 0, 0, 0, text)
                    else:
                        text, w, nb, nr = maker.make()
                        exp = Expect("SUCCEEDED", w, nb, nr, text)
                    r = client.create(text)
                    tid = r.doc.get("id") if r.status == 202 and isinstance(r.doc, dict) else None
                    records.append(("create", r, tid, exp))
                    if tid:
                        mine.append(tid)
                        with self._mu:
                            if tid in self.accepted:
                                self.duplicates.append(tid)
                            self.accepted[tid] = exp
                kind, reply = records[-1][0], records[-1][1]
                for pred, ev in list(self._watches):
                    if not ev.is_set() and pred(kind, reply):
                        ev.set()
                if reply.error:
                    self.stop.wait(0.05)  # the server is gone or going: don't spin
        finally:
            client.close()
            with self._mu:
                self.records.extend(records)

    def of_kind(self, kind):
        return [r for r in self.records if r[0] == kind]


def answer_key(reply):
    if reply.error:
        return "transport"
    msg = reply.message
    return f"{reply.status} {msg}" if msg else str(reply.status)


def check_answers(ck, records, allowed, label="", exempt=None):
    """Every answer's key must be in allowed[kind]; exempt(record) skips one.
    Gives the count of each (kind, answer)."""
    seen = {}
    for rec in records:
        kind, reply = rec[0], rec[1]
        if exempt and exempt(rec):
            continue
        key = answer_key(reply)
        seen[(kind, key)] = seen.get((kind, key), 0) + 1
        if key not in allowed[kind]:
            if seen[(kind, key)] <= 3:
                ck.fail(f"{label}{kind} {rec[2] or ''} answered {reply.describe()}")
            elif seen[(kind, key)] == 4:
                ck.fail(f"{label}{kind}: more answers {key!r}")
    return seen


def doc_problem(tid, doc, exp, allowed_status=None):
    """What is wrong with a task document against its expectation, or None."""
    if not isinstance(doc, dict) or doc.get("id") != tid:
        return f"document {doc!r}"
    st = doc.get("status")
    statuses = allowed_status or (exp.status,)
    if st not in statuses:
        return f"status {st} (want {'/'.join(statuses)}); document {doc}"
    if st == "SUCCEEDED" and exp.status == "SUCCEEDED":
        got = (doc.get("words"), doc.get("bytes"), doc.get("runes"))
        if got != (exp.words, exp.bytes, exp.runes):
            return f"counts {got}, want {(exp.words, exp.bytes, exp.runes)} for text {exp.text!r}"
    elif (doc.get("words"), doc.get("bytes"), doc.get("runes")) != (0, 0, 0):
        return f"{st} with non-zero counts: {doc}"
    return None


def row_problem(tid, row, exp, allowed_status=None):
    doc = {"id": tid, "status": row["status"], "words": row["words"], "bytes": row["bytes"], "runes": row["runes"]}
    return doc_problem(tid, doc, exp, allowed_status)


def latency_figures(ck, replies, prefix):
    lat = [r.latency * 1000 for r in replies if not r.error]
    if lat:
        ck.set(f"{prefix}_p50_ms", round(percentile(lat, 50), 1))
        ck.set(f"{prefix}_p99_ms", round(percentile(lat, 99), 1))
        ck.set(f"{prefix}_max_ms", round(max(lat), 1))


def wait_rows(schema, pred, deadline, stable=None):
    """Polls the table until pred(rows) holds, or (with stable) until the
    rows have not changed for that many seconds, or the deadline; gives the
    last rows."""
    last, since = None, time.monotonic()
    pause = 0.02
    while True:
        rows = schema.rows()
        now = time.monotonic()
        if pred(rows) or now >= deadline:
            return rows
        if rows != last:
            last, since = rows, now
        elif stable is not None and now - since >= stable:
            return rows
        # The table is changed by another process: nothing to wait on but time.
        time.sleep(pause)
        pause = min(pause * 2, 0.2)


def open_ids(rows):
    return {i for i, r in rows.items() if r["status"] in OPEN}


def check_stop(ck, server, sig, want_status=(0,), limit=SHUTDOWN_DEADLINE + SHUTDOWN_MARGIN, label="",
               figure="exit_s"):
    status, took = server.stop_by_signal(sig, limit)
    ck.set(figure, round(took, 2))
    ck.check(status is not None, f"{label}no exit {took:.1f}s after {signal.Signals(sig).name}")
    if status is None:
        return None, took
    ck.check(status in want_status, f"{label}exit status {status} after {signal.Signals(sig).name}, "
                                    f"want {want_status}; stderr {server.stderr_text()[-500:]!r}")
    ck.check(took <= limit, f"{label}exit took {took:.2f}s after {signal.Signals(sig).name}, limit {limit:.1f}s")
    return status, took


# ---------------------------------------------------------------------------
# 1. Load.

LOAD_ALLOWED = {
    "create": {"202", "503 task queue unavailable"},
    "lookup": {"200"},
    "cancel": set(),
}


def load_scenario(env, ck, db):
    max_words = 12
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", str(max_words)]
    schema = None
    if db:
        schema = env.schema("load")
        args += ["--sql-dsn", schema.dsn]
    server = env.server(args)
    clients, seconds = 12, 5.0
    load = Load(server.port, clients, env.seed, max_words)
    t0 = time.monotonic()
    load.run(seconds)
    elapsed = time.monotonic() - t0

    creates = load.of_kind("create")
    ck.set("clients", clients)
    ck.set("seconds", round(elapsed, 1))
    ck.set("sent", len(load.records))
    ck.set("creates", len(creates))
    ck.set("accepted", len(load.accepted))
    ck.set("refused_503_queue", sum(1 for r in creates if r[1].status == 503))
    ck.set("lookups", len(load.of_kind("lookup")))
    ck.set("rps", round(len(load.records) / elapsed))
    latency_figures(ck, [r[1] for r in creates], "create")
    check_answers(ck, load.records, LOAD_ALLOWED)
    ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")
    ck.check(len(load.accepted) > 0, "no task was accepted")
    for kind, reply, tid, _ in load.records:
        if kind == "lookup" and reply.status == 200 and reply.doc and reply.doc.get("id") != tid:
            ck.fail(f"lookup of {tid} gave {reply.doc}")

    terminal = {}
    pending = wait_terminal(server.port, list(load.accepted), time.monotonic() + HANG_GUARD,
                            on_doc=lambda i, d: terminal.__setitem__(i, d))
    ck.set("terminal", len(terminal))
    ck.set("succeeded", sum(1 for d in terminal.values() if d["status"] == "SUCCEEDED"))
    ck.set("failed_over_limit", sum(1 for d in terminal.values() if d["status"] == "FAILED"))
    ck.set("lost", len(pending))
    for tid, last in list(pending.items())[:5]:
        ck.fail(f"{tid} not terminal: {last.describe() if last else '-'}")
    bad = [(i, p) for i, d in terminal.items() if (p := doc_problem(i, d, load.accepted[i]))]
    for tid, p in bad[:5]:
        ck.fail(f"{tid}: {p}")
    ck.check(len(bad) <= 5, f"{len(bad)} task documents wrong in all")

    if db:
        rows = schema.rows()
        ck.set("rows", len(rows))
        extra = set(rows) - set(load.accepted)
        missing = set(load.accepted) - set(rows)
        ck.check(not extra, f"rows of refused creates left in the table: {sorted(extra)[:5]}")
        ck.check(not missing, f"accepted tasks without a row: {sorted(missing)[:5]}")
        bad_rows = [(i, p) for i, r in rows.items() if i in load.accepted
                    and (p := row_problem(i, r, load.accepted[i]))]
        for tid, p in bad_rows[:5]:
            ck.fail(f"row {tid}: {p}")

    check_stop(ck, server, signal.SIGTERM)


@scenario("load-memory", needs_db=False)
def load_memory(env, ck):
    """12 clients create and poll for 5 s in memory; every accepted task ends with the right counts."""
    load_scenario(env, ck, db=False)


@scenario("load-database", needs_db=True)
def load_database(env, ck):
    """12 clients create and poll for 5 s on PostgreSQL; every accepted task ends, rows match."""
    load_scenario(env, ck, db=True)


# ---------------------------------------------------------------------------
# 2. Database stopped and started during load.

OUTAGE_ALLOWED = {
    "create": {"202", "503 task queue unavailable", "503 task database unavailable",
               "500 task rejection database cleanup uncertain"},
    "lookup": {"200", "503 task database unavailable"},
    "cancel": {"202", "409 task already terminal or cancel requested", "503 task database unavailable",
               "503 task cancellation recorded; lookup unavailable"},
}
DB_DOWN = ("503 task database unavailable", "503 task cancellation recorded; lookup unavailable",
           "500 task rejection database cleanup uncertain")


def is_db_down(kind, reply):
    return answer_key(reply) in DB_DOWN


def first_success_after(load, kind, t):
    """The end of the first answer 200/202 of kind to a request sent at t or
    later, or None."""
    ends = [r[1].t0 + r[1].latency for r in load.of_kind(kind) if r[1].status in (200, 202) and r[1].t0 >= t]
    return min(ends, default=None)


@scenario("db-outage", needs_db=True)
def db_outage(env, ck):
    """PostgreSQL stops under load until requests meet it: only the promised 503s, recovery without restart, nothing lost."""
    cluster = env.cluster()
    schema = env.schema("outage", cluster)
    max_words = 12
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", str(max_words), "--sql-dsn", schema.dsn]
    server = env.server(args)
    load = Load(server.port, 8, env.seed, max_words, cancel_every=7)
    t_begin = time.monotonic()
    load.start(4 * HANG_GUARD)  # until stopped
    time.sleep(1.0)  # load before the outage
    down = []  # when the database is gone
    met = load.watch(lambda kind, r: bool(down) and r.t0 >= down[0] and
                     answer_key(r) == "503 task database unavailable")
    t_stop = time.monotonic()
    cluster.stop_server()
    try:
        t_down = time.monotonic()
        down.append(t_down)
        # The outage lasts 2 s at least, and until a request sent during it
        # has been answered.
        time.sleep(2.0)
        met.wait(HANG_GUARD)
    finally:
        t_start = time.monotonic()
        cluster.start_server()
    t_up = time.monotonic()
    # The load goes on until a create succeeds again, then 2 s more.
    back = load.watch(lambda kind, r: kind == "create" and r.status == 202 and r.t0 >= t_up)
    back.wait(HANG_GUARD)
    time.sleep(2.0)
    load.stop.set()
    load.join()
    t_end = time.monotonic()

    creates = load.of_kind("create")
    ck.set("clients", 8)
    ck.set("seconds", round(t_end - t_begin, 1))
    ck.set("db_stop_s", round(t_down - t_stop, 1))
    ck.set("db_down_s", round(t_start - t_down, 1))
    ck.set("db_start_s", round(t_up - t_start, 1))
    ck.set("sent", len(load.records))
    ck.set("accepted", len(load.accepted))
    ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")

    # Every answer is a promised one; database failures only while it is
    # away: for requests answered after it was stopped and sent before the
    # service had shown it works again (a create succeeded after the start).
    seen = check_answers(ck, load.records, OUTAGE_ALLOWED)
    for (kind, key), n in sorted(seen.items()):
        if key != "200" and key != "202":
            ck.set(f"{kind}_{key.replace(' ', '_').replace(';', '')}", n)
    t_recovered = first_success_after(load, "create", t_up)
    ck.check(t_recovered is not None, "no create succeeded after the database came back")
    if t_recovered is not None:
        ck.set("recovered_after_s", round(t_recovered - t_up, 2))
        for kind, reply, tid, _ in load.records:
            if is_db_down(kind, reply) and not (t_stop <= reply.t0 + reply.latency and reply.t0 < t_recovered):
                ck.fail(f"{kind} {tid or ''} answered {reply.describe()} outside the outage "
                        f"({reply.t0 - t_begin:.2f}s; outage {t_stop - t_begin:.2f}..{t_up - t_begin:.2f}s, "
                        f"recovered at {t_recovered - t_begin:.2f}s)")
    during = [r for r in load.records if t_down <= r[1].t0 <= t_start]
    ck.set("answers_during_outage", len(during))
    ck.check(any(answer_key(r[1]) == "503 task database unavailable" for r in during),
             "no request met the outage: the scenario did not take the database away")

    # No row stays open while the process lives: writes that failed during
    # the outage are made once the database is back.
    check_rows_close(ck, schema, max(t_up, t_end))
    server.send_signal(signal.SIGKILL)
    server.wait(HANG_GUARD)
    restart_and_check(env, ck, schema, args, load)


# Every row a process has is terminal this long after the database answers
# again (and the load has ended): none waits for the next start.
CLOSE_AFTER = 5.0


def check_rows_close(ck, schema, t_back):
    """No row stays open: within CLOSE_AFTER seconds of t_back every row is
    terminal, the rows of refused creates included."""
    rows = wait_rows(schema, lambda rs: not open_ids(rs), t_back + CLOSE_AFTER)
    still = open_ids(rows)
    ck.set("open_rows_after_return", len(still))
    ck.check(not still, f"rows still open {CLOSE_AFTER:.0f}s after the database answered again: "
                        f"{[(i, rows[i]['status'], rows[i]['cancel_requested']) for i in sorted(still)[:5]]}")
    return rows


def fault_under_load(env, ck, tag, fault):
    """Runs fault(cluster, schema) under load on the private cluster; fault
    returns once the database answers again. Then: only promised answers,
    creates succeed again by themselves, every row closes within
    CLOSE_AFTER seconds, every accepted task ends as its text says, and a
    SIGTERM ends the process cleanly."""
    cluster = env.cluster()
    schema = env.schema(tag, cluster)
    max_words = 12
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", str(max_words), "--sql-dsn", schema.dsn]
    server = env.server(args)
    load = Load(server.port, 8, env.seed, max_words, cancel_every=7)
    t_begin = time.monotonic()
    before = load.watch(lambda kind, r: kind == "create" and r.status == 202)
    load.start(4 * HANG_GUARD)  # until stopped
    before.wait(HANG_GUARD)
    time.sleep(1.0)  # load before the fault
    t_fault = time.monotonic()
    fault(cluster, schema)
    t_back = time.monotonic()
    # The load goes on until a create succeeds again, then 2 s more.
    back = load.watch(lambda kind, r: kind == "create" and r.status == 202 and r.t0 >= t_back)
    back.wait(HANG_GUARD)
    time.sleep(2.0)
    load.stop.set()
    load.join()
    t_end = time.monotonic()
    ck.set("fault_s", round(t_back - t_fault, 1))
    ck.set("sent", len(load.records))
    ck.set("accepted", len(load.accepted))
    ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")
    seen = check_answers(ck, load.records, OUTAGE_ALLOWED)
    for (kind, key), n in sorted(seen.items()):
        if key not in ("200", "202"):
            ck.set(f"{kind}_{key.replace(' ', '_').replace(';', '')}", n)
    ck.set("load_s", round(t_end - t_begin, 1))
    after = [r for r in load.of_kind("create") if r[1].status == 202 and r[1].t0 >= t_back]
    ck.check(after, "no create succeeded after the database answered again")

    rows = check_rows_close(ck, schema, max(t_back, t_end))
    missing = set(load.accepted) - set(rows)
    ck.check(not missing, f"accepted tasks without a row: {sorted(missing)[:5]}")
    for tid, exp in load.accepted.items():
        r = rows.get(tid)
        if r is None:
            continue
        allowed = TERMINAL if tid in load.canceled_ids else (exp.status,)
        if (p := row_problem(tid, r, exp, allowed)):
            ck.fail(f"row {tid}: {p}")
    refused = {r[3].text for r in load.of_kind("create") if r[1].status != 202}
    extra = {i: r for i, r in rows.items() if i not in load.accepted}
    ck.set("rows_of_refused_creates", len(extra))
    for i in [i for i, r in extra.items() if r["input_text"] not in refused][:3]:
        ck.fail(f"row {i} that no create explains: {rows[i]}")
    check_stop(ck, server, signal.SIGTERM)


def terminate_backends(dsn):
    """Ends every client backend of the database but the caller's own."""
    return harness.psql(dsn, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                             "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid() "
                             "AND datname = current_database()")


@scenario("db-terminate", needs_db=True)
def db_terminate(env, ck):
    """Every backend of serve is terminated three times under load: no row stays open, nothing lost."""
    def fault(cluster, schema):
        n = 0
        for _ in range(3):
            n += int(terminate_backends(schema.dsn)[0][0])
            time.sleep(0.5)  # the pool and the table lock reconnect meanwhile
        ck.set("terminated", n)
        ck.check(n > 0, "no backend was terminated: the scenario did not reach serve's connections")
    fault_under_load(env, ck, "terminate", fault)


@scenario("db-restart", needs_db=True)
def db_restart(env, ck):
    """PostgreSQL restarts under load: no row stays open once it is back, nothing lost."""
    fault_under_load(env, ck, "restart", lambda cluster, schema: cluster.restart_server())


@scenario("db-locked", needs_db=True)
def db_locked(env, ck):
    """The table is locked for 3 s (past the 2 s deadline) under load: no row stays open after, nothing lost."""
    def fault(cluster, schema):
        lock = harness.TableLock(schema.dsn)
        try:
            time.sleep(3.0)  # every statement on the table waits meanwhile
        finally:
            lock.release()
    fault_under_load(env, ck, "locked", fault)


def restart_and_check(env, ck, schema, args, load, also=()):
    """After the first process has ended: nothing lost. The next process
    finds every accepted task; rows left RUNNING become FAILED with the
    abandoned-task reason, rows left QUEUED run to their end; the others end
    as their texts say (or in a status of also); rows that no 202 announced
    come only from creates that were refused or cut off; the next number
    follows the largest."""
    rows_before = schema.rows()
    open_before = open_ids(rows_before)
    running_before = {i for i in open_before if rows_before[i]["status"] == "RUNNING"}
    ck.set("open_at_restart", len(open_before))
    server2 = env.server(args)
    rows = wait_rows(schema, lambda rs: not open_ids(rs), time.monotonic() + HANG_GUARD)
    missing = set(load.accepted) - set(rows)
    still = open_ids(rows)
    ck.set("lost", len(missing | still))
    ck.check(not missing, f"accepted tasks without a row: {sorted(missing)[:5]}")
    ck.check(not still, f"rows still open after the restart: {sorted(still)[:5]}")
    abandoned = {i for i, r in rows.items() if r["failure_reason"] == ABANDONED_REASON}
    ck.set("recovered_failed", len(abandoned))
    ck.set("recovered_rerun", len(open_before - running_before))
    ck.check(abandoned == running_before,
             f"rows FAILED as abandoned {sorted(abandoned)[:5]} differ from those RUNNING before the restart "
             f"{sorted(running_before)[:5]}")
    refused = {r[3].text for r in load.of_kind("create") if r[1].status != 202}
    extra = {i: r for i, r in rows.items() if i not in load.accepted}
    ck.set("rows_of_refused_creates", len(extra))
    for i in [i for i, r in extra.items() if r["input_text"] not in refused][:3]:
        answers = [(r[2], r[1].describe(), round(r[1].t0 - load.started, 2)) for r in load.of_kind("create")
                   if r[3].text == rows[i]["input_text"]]
        ck.fail(f"row {i} that no create explains: {rows[i]}; creates of its text: {answers}")
    for tid, exp in load.accepted.items():
        r = rows.get(tid)
        if r is None or tid in abandoned:
            continue
        allowed = TERMINAL if tid in load.canceled_ids else (exp.status,) + also
        if (p := row_problem(tid, r, exp, allowed)):
            ck.fail(f"row {tid}: {p}")
    c = server2.client()
    r = c.create("after the restart")
    c.close()
    want = max((task_number(i) for i in rows if task_number(i) is not None), default=-1) + 1
    ck.check(r.status == 202 and r.doc.get("id") == f"task[{want}]",
             f"create after the restart: {r.describe()}, want task[{want}]")
    check_stop(ck, server2, signal.SIGTERM, figure="exit_restarted_s")


# A database that hangs instead of refusing: its calls end at their deadline
# (2 s) plus the pool's cleanup time (2 s), so every answer comes within this
# (the margin, as for shutdowns, covers processor time on a busy machine).
SQL_DEADLINE = 2.0
SQL_CLEANUP = 2.0
HUNG_ANSWER_LIMIT = SQL_DEADLINE + SQL_CLEANUP + SHUTDOWN_MARGIN / 2
# Shutdown while it hangs: the servers' deadline, then the workers' writes
# and the cancellation of open rows, each bounded by its deadline and cleanup.
HUNG_EXIT_LIMIT = SHUTDOWN_DEADLINE + 2 * (SQL_DEADLINE + SQL_CLEANUP) + SHUTDOWN_MARGIN


def hang_answers(ck, load, t_begin, t_freeze, t_thaw, exempt=None):
    """Checks the answers of a load that met a hung database."""
    ck.set("sent", len(load.records))
    ck.set("accepted", len(load.accepted))
    ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")
    seen = check_answers(ck, load.records, OUTAGE_ALLOWED, exempt=exempt)
    for (kind, key), n in sorted(seen.items()):
        if key not in ("200", "202"):
            ck.set(f"{kind}_{key.replace(' ', '_').replace(';', '')}", n)
    ck.check(any(answer_key(r[1]) in DB_DOWN for r in load.records),
             "no request met the hang: the scenario did not hang the database")
    hung = [r[1] for r in load.records if not r[1].error and r[1].t0 + r[1].latency >= t_freeze]
    latency_figures(ck, hung, "during_hang")
    slow = [r for r in load.records if r[1].t0 + r[1].latency >= t_freeze and r[1].latency > HUNG_ANSWER_LIMIT]
    for kind, reply, tid, _ in slow[:3]:
        ck.fail(f"{kind} {tid or ''} took {reply.latency:.1f}s (limit {HUNG_ANSWER_LIMIT:.1f}s): {reply.describe()}; "
                f"sent at {reply.t0 - t_begin:.1f}s, hang {t_freeze - t_begin:.1f}..{t_thaw - t_begin:.1f}s")
    ck.check(len(slow) <= 3, f"{len(slow)} answers over the limit in all")


def hang_setup(env, tag):
    cluster = env.cluster()
    schema = env.schema(tag, cluster)
    max_words = 12
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", str(max_words), "--sql-dsn", schema.dsn]
    server = env.server(args)
    load = Load(server.port, 6, env.seed, max_words, cancel_every=7, timeout=HUNG_EXIT_LIMIT + HANG_GUARD)
    return cluster, schema, args, server, load


def wait_psql(session, sql, deadline):
    """Runs sql in session until it gives a row whose first value is not "0",
    or the deadline passes; gives whether it did."""
    while time.monotonic() < deadline:
        rows = session._run(sql)
        if rows and rows[0].split("|")[0] != "0":
            return True
        time.sleep(0.01)  # another process's state: nothing to wait on but time
    return False


@scenario("db-hang", needs_db=True)
def db_hang(env, ck):
    """PostgreSQL hangs (SIGSTOP) under load: answers while it hangs, within their deadline; recovery by itself; nothing lost."""
    cluster, schema, args, server, load = hang_setup(env, "hang")
    # A quiet start, so that the pool holds idle connections; then the hang.
    c = server.client()
    warm = [c.create(f"warm up {i}") for i in range(3)]
    c.close()
    for i, r in enumerate(warm):
        ck.check(r.status == 202, f"warm-up create: {r.describe()}")
        if r.status == 202:
            load.accepted[r.doc["id"]] = Expect("SUCCEEDED", 3, 9, 9, f"warm up {i}")
    wait_terminal(server.port, list(load.accepted), time.monotonic() + HANG_GUARD)
    # A session opened before the hang; its backend freezes and wakes with
    # the others, and it can look at the table before the postmaster (and
    # with it any new connection) is back.
    watcher = harness.PsqlSession(schema.dsn)
    env.cleanup(watcher.release)
    lost_text = "lost in the hang"
    t_begin = time.monotonic()
    t_freeze = time.monotonic()
    cluster.freeze()
    try:
        # The first create of the hang, alone, sends its insert on an idle
        # pooled connection: the hung server takes it and runs it when it
        # wakes, after the create was answered 503. The answer must come
        # while the database still hangs.
        probe, probed = [], threading.Event()

        def send_probe():
            probe.append(Client(server.port).create(lost_text))
            probed.set()

        prober = threading.Thread(target=send_probe, daemon=True)
        prober.start()
        probed.wait(HANG_GUARD)
        ck.check(probed.is_set(), "the create at the start of the hang was not answered while it lasted")
        # Then the load meets the hang, until one of its requests has been
        # answered with a database error while it lasts.
        met = load.watch(is_db_down)
        load.start(4 * HANG_GUARD)  # until stopped
        met.wait(HANG_GUARD)
        ck.check(met.is_set(), "no request of the load was answered while the database hung")
    finally:
        # The backends wake first and run what their clients sent. The
        # postmaster, which holds the cancel requests of the calls that ended
        # at their deadline, wakes once the first create's insert is stored
        # (a cancel request that reached its backend first would stop it),
        # or once every woken backend has run out of work and no statement is
        # active, should that insert not have reached its backend.
        try:
            cluster.thaw_backends()
            stored_sql = f"SELECT count(*) FROM lex_tasks WHERE input_text = '{lost_text}'"
            busy_sql = ("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                        "AND backend_type = 'client backend' AND pid <> pg_backend_pid()")
            stored, guard = False, time.monotonic() + HANG_GUARD
            while time.monotonic() < guard:
                if watcher._run(stored_sql)[0] != "0":
                    stored = True
                    break
                if cluster.backends_settled() and watcher._run(busy_sql)[0] == "0" and \
                        watcher._run(stored_sql)[0] == "0":
                    break
                time.sleep(0.01)  # other processes' state: nothing to wait on but time
        finally:
            cluster.thaw()
            t_thaw = time.monotonic()
    prober.join(HANG_GUARD)
    # Once the database answers again, so does the service, by itself; the
    # load goes on until a create succeeds, then 2.5 s more.
    back = load.watch(lambda kind, r: kind == "create" and r.status == 202 and r.t0 >= t_thaw)
    back.wait(HANG_GUARD)
    time.sleep(2.5)
    load.stop.set()
    load.join()
    ck.set("hang_s", round(t_thaw - t_freeze, 1))
    hang_answers(ck, load, t_begin, t_freeze, t_thaw)
    ck.check(probe and answer_key(probe[0]) == "503 task database unavailable" and
             probe[0].latency <= HUNG_ANSWER_LIMIT,
             f"create at the start of the hang: {probe[0].describe() if probe else 'no answer'}")
    # That insert waited on the wire until its deadline, so the frozen
    # server may have stored it after the create was answered 503: its row
    # is deleted (or found by the next create and deleted), and its number
    # is never handed out with another text.
    ck.check(probe and probe[0].latency >= SQL_DEADLINE,
             f"the first create of the hang did not wait on the wire: {probe[0].describe() if probe else '-'}; "
             "the scenario did not make an insert of unknown outcome")
    if probe:
        load.records.append(("create", probe[0], None, Expect("SUCCEEDED", 4, 16, 16, lost_text)))
    # Whether the frozen backend stored that insert before the cancel reached
    # it is the server's race, not the service's: either way no row of it may
    # stay, which the row checks below hold.
    ck.set("first_insert_stored_before_cancels", int(stored))
    # No row stays open, and none of a create answered 503 is left.
    rows = check_rows_close(ck, schema, t_thaw)
    refused = {r[3].text for r in load.of_kind("create") if r[1].status != 202}
    late = [i for i, r in rows.items() if i not in load.accepted and r["input_text"] in refused]
    ck.set("rows_of_503_creates_left", len(late))
    ck.check(not late, f"rows of creates answered 503 left in the table: {sorted(late)[:5]}")
    t_recovered = first_success_after(load, "create", t_thaw)
    ck.check(t_recovered is not None, "no create succeeded after the database woke up")
    if t_recovered is not None:
        ck.set("recovered_after_s", round(t_recovered - t_thaw, 2))
        # Cancel requests that queued up during the hang may still stop a
        # statement or two after it; database errors must not go on once the
        # service works again: a create sent later succeeds.
        last_ok = max((r[1].t0 for r in load.of_kind("create") if r[1].status == 202), default=0.0)
        persisting = [r for r in load.records if is_db_down(r[0], r[1]) and r[1].t0 >= t_recovered and
                      r[1].t0 + r[1].latency >= last_ok]
        ck.set("db_errors_after_recovery",
               sum(1 for r in load.records if is_db_down(r[0], r[1]) and r[1].t0 >= t_recovered))
        if persisting:
            kind, reply = persisting[0][0], persisting[0][1]
            ck.fail(f"{len(persisting)} database errors after the service had recovered, none followed by a "
                    f"successful create, e.g. {kind} {reply.describe()}")
    server.send_signal(signal.SIGKILL)
    server.wait(HANG_GUARD)
    restart_and_check(env, ck, schema, args, load)


@scenario("db-hang-sigterm", needs_db=True)
def db_hang_sigterm(env, ck):
    """SIGTERM while PostgreSQL hangs under load: exit within the bounded time, nothing lost."""
    cluster, schema, args, server, load = hang_setup(env, "hang_term")
    t_begin = time.monotonic()
    load.start(4 * HANG_GUARD)  # until stopped
    time.sleep(1.0)
    freeze = []
    met = load.watch(lambda kind, r: bool(freeze) and r.t0 >= freeze[0] and is_db_down(kind, r))
    t_freeze = time.monotonic()
    cluster.freeze()
    freeze.append(t_freeze)
    try:
        # Requests, creates and workers all wait on it: the signal comes once
        # a request sent during the hang has been answered, while the next
        # ones wait.
        met.wait(HANG_GUARD)
        ck.check(met.is_set(), "no request met the hang before the signal")
        t_sig = time.monotonic()
        status, _ = check_stop(ck, server, signal.SIGTERM, want_status=(0, 2), limit=HUNG_EXIT_LIMIT,
                               figure="exit_while_hung_s")
        ck.set("exit_while_hung_status", status)
        load.stop.set()
    finally:
        t_thaw = time.monotonic()
        cluster.thaw()
    load.join()
    ck.set("hang_s", round(t_thaw - t_freeze, 1))

    # After the signal a request may lose its connection, and a create that
    # still runs once the service has closed on the way out (a shutdown that
    # ran past its deadline) answers 503 "task service closed", as in sigterm.
    def after_signal(rec):
        if rec[1].t0 + rec[1].latency < t_sig:
            return False
        return rec[1].error is not None or \
            (rec[0] == "create" and answer_key(rec[1]) == "503 task service closed")

    hang_answers(ck, load, t_begin, t_freeze, t_thaw, exempt=after_signal)
    restart_and_check(env, ck, schema, args, load, also=("CANCELED", "FAILED"))


# ---------------------------------------------------------------------------
# 3. SIGKILL during load, then restart.

@scenario("sigkill", needs_db=True)
def sigkill(env, ck):
    """SIGKILL under load, then restart: RUNNING rows FAILED, QUEUED rows rerun, no number twice."""
    max_words = 12
    schema = env.schema("sigkill")
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", str(max_words), "--sql-dsn", schema.dsn]
    server = env.server(args)
    load = Load(server.port, 16, env.seed, max_words)
    load.start(4 * HANG_GUARD)  # until stopped
    time.sleep(1.5)
    # Kill while a worker is between its claim and its finish: hold a row
    # lock on a RUNNING row (a slow database, as far as that worker can tell)
    # and kill meanwhile. Under load some row is RUNNING time and again; the
    # pin tries until it holds one.
    pin = harness.RowPin(schema.dsn)
    try:
        pinned, give_up = [], time.monotonic() + HANG_GUARD
        while not pinned and time.monotonic() < give_up:
            pinned = pin.try_pin()
        t_kill = time.monotonic()
        server.send_signal(signal.SIGKILL)
        load.stop.set()
        server.wait(HANG_GUARD)
    finally:
        pin.release()
    load.join()
    rows_at_kill = schema.rows()
    ck.set("load_s", round(t_kill - load.started, 1))
    ck.set("pinned_running", len(pinned))

    creates = load.of_kind("create")
    ck.set("sent", len(load.records))
    ck.set("accepted", len(load.accepted))
    ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")

    def after_kill(rec):
        reply = rec[1]
        return reply.error is not None and reply.t0 + reply.latency >= t_kill

    check_answers(ck, load.records, LOAD_ALLOWED, exempt=after_kill)
    in_flight = [r for r in creates if after_kill(r)]
    ck.set("creates_broken_by_kill", len(in_flight))
    missing = set(load.accepted) - set(rows_at_kill)
    ck.check(not missing, f"tasks answered 202 without a row: {sorted(missing)[:5]}")
    unexplained = set(rows_at_kill) - set(load.accepted)
    ck.check(len(unexplained) <= len(in_flight),
             f"{len(unexplained)} rows without a 202 but only {len(in_flight)} creates cut by the kill")
    by_text = {r[3].text: r[3] for r in in_flight}
    running = {i for i, r in rows_at_kill.items() if r["status"] == "RUNNING"}
    queued = {i for i, r in rows_at_kill.items() if r["status"] == "QUEUED"}
    ck.set("running_at_kill", len(running))
    ck.set("queued_at_kill", len(queued))
    ck.check(running, "no task was RUNNING at the kill: the abandoned-task path was not exercised")
    ck.check(set(pinned) <= running, f"pinned rows {pinned} not RUNNING at the kill")
    max_before = max((task_number(i) for i in rows_at_kill), default=-1)

    # The second process: recovery, and new tasks beside the rerun ones.
    server2 = env.server(args)
    load2 = Load(server2.port, 4, env.seed + 1, max_words)
    load2.run(1.0)
    check_answers(ck, load2.records, LOAD_ALLOWED, label="after restart: ")
    ck.set("accepted_after_restart", len(load2.accepted))
    ids1, ids2 = set(load.accepted), set(load2.accepted)
    ck.check(not (ids1 & ids2) and not (set(rows_at_kill) & ids2) and not load2.duplicates,
             f"numbers handed out twice: {sorted((ids1 | set(rows_at_kill)) & ids2)[:5]}")
    low = [i for i in ids2 if task_number(i) <= max_before]
    ck.check(not low, f"new ids not after the largest (task[{max_before}]): {sorted(low)[:5]}")
    if ids2:
        ck.check(min(task_number(i) for i in ids2) == max_before + 1,
                 f"first new number {min(task_number(i) for i in ids2)}, want {max_before + 1}")

    rows = wait_rows(schema, lambda rs: not open_ids(rs), time.monotonic() + HANG_GUARD)
    still = open_ids(rows)
    ck.set("lost", len(still | (ids1 - set(rows))))
    ck.check(not still, f"rows still open after the restart: {sorted(still)[:5]}")
    ck.set("recovered_failed", sum(1 for i in running if rows[i]["failure_reason"] == ABANDONED_REASON))
    ck.set("recovered_rerun", sum(1 for i in queued if rows[i]["status"] in TERMINAL))
    for tid in sorted(running):
        r = rows[tid]
        if (r["status"], r["failure_reason"], r["words"], r["bytes"], r["runes"]) != \
                ("FAILED", ABANDONED_REASON, 0, 0, 0):
            ck.fail(f"{tid} RUNNING at the kill is now {r}")
    for tid, r in rows.items():
        was = rows_at_kill.get(tid)
        exp = load.accepted.get(tid) or load2.accepted.get(tid) or (was and by_text.get(was["input_text"]))
        if tid in running:
            continue
        if was and was["status"] in TERMINAL:
            ck.check(r == was, f"{tid} was terminal at the kill and changed: {was} -> {r}")
        elif exp is None:
            ck.fail(f"{tid}: a row nobody created: {r}")
        elif (p := row_problem(tid, r, exp)):
            ck.fail(f"row {tid}{' (rerun)' if tid in queued else ''}: {p}")
    check_stop(ck, server2, signal.SIGTERM)


# ---------------------------------------------------------------------------
# 4. SIGTERM during load.

@scenario("sigterm", needs_db=True)
def sigterm(env, ck):
    """SIGTERM under load: exit 0 within the deadline, every open row CANCELED with cancel_requested."""
    max_words = 12
    schema = env.schema("sigterm")
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", str(max_words), "--sql-dsn", schema.dsn]
    server = env.server(args)
    load = Load(server.port, 12, env.seed, max_words)
    load.start(4 * HANG_GUARD)  # until stopped
    time.sleep(2.0)
    t_sig = time.monotonic()
    status, took = check_stop(ck, server, signal.SIGTERM)
    load.stop.set()
    load.join()
    ck.check(server.stderr_text() == "", f"serve wrote to stderr: {server.stderr_text()[-500:]!r}")

    ck.set("sent", len(load.records))
    ck.set("accepted", len(load.accepted))
    ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")
    after = {"create": LOAD_ALLOWED["create"] | {"503 task service closed", "transport"},
             "lookup": {"200", "transport"}, "cancel": set()}
    before = [r for r in load.records if r[1].t0 + r[1].latency < t_sig]
    late = [r for r in load.records if r[1].t0 + r[1].latency >= t_sig]
    check_answers(ck, before, LOAD_ALLOWED)
    check_answers(ck, late, after, label="after SIGTERM: ")
    ck.set("answers_after_signal", len(late))

    rows = schema.rows()
    left_open = open_ids(rows)
    ck.set("rows", len(rows))
    ck.set("left_open", len(left_open))
    ck.check(not left_open, f"rows left open after SIGTERM: {sorted(left_open)[:5]}")
    canceled = {i: r for i, r in rows.items() if r["status"] == "CANCELED"}
    ck.set("canceled_at_shutdown", len(canceled))
    not_flagged = [i for i, r in canceled.items() if not r["cancel_requested"]]
    ck.check(not not_flagged, f"CANCELED rows without cancel_requested: {sorted(not_flagged)[:5]}")
    missing = set(load.accepted) - set(rows)
    ck.set("lost", len(missing))
    ck.check(not missing, f"accepted tasks without a row: {sorted(missing)[:5]}")
    extra = set(rows) - set(load.accepted)
    ck.check(not extra, f"rows without a 202: {sorted(extra)[:5]}")
    for tid, exp in load.accepted.items():
        r = rows.get(tid)
        if r and (p := row_problem(tid, r, exp, (exp.status, "CANCELED"))):
            ck.fail(f"row {tid}: {p}")


@scenario("sigterm-recovering", needs_db=True)
def sigterm_recovering(env, ck):
    """SIGTERM while start-up recovery still resubmits 300 queued rows: exit 0 in time, nothing left open."""
    schema = env.schema("sigterm_rec")
    args = ["--workers", "1", "--queue-capacity", "1", "--max-words", "8", "--sql-dsn", schema.dsn]
    first = env.server(args)  # makes the table
    check_stop(ck, first, signal.SIGTERM, figure="exit_first_s")
    rng = random.Random(env.seed)
    numbers = rng.sample(range(20000), 320)
    queued, running, done = numbers[:300], numbers[300:310], numbers[310:]
    values = [f"('task[{n}]', 'queued text {n}', 'QUEUED')" for n in queued]
    values += [f"('task[{n}]', 'running text', 'RUNNING')" for n in running]
    values += [f"('task[{n}]', 'done text', 'SUCCEEDED')" for n in done]
    harness.psql(schema.dsn, "INSERT INTO lex_tasks (id, input_text, status) VALUES " + ", ".join(values))
    before = schema.rows()

    server = env.server(args)
    c = server.client()
    r = c.create("new task")
    c.close()
    ck.check(r.status == 202 and r.doc.get("id") == f"task[{max(numbers) + 1}]" or
             (r.status == 503 and r.message == "task queue unavailable"),
             f"create while recovering: {r.describe()}, want task[{max(numbers) + 1}] or 503 queue full")
    check_stop(ck, server, signal.SIGTERM)
    ck.check(server.stderr_text() == "", f"serve wrote to stderr: {server.stderr_text()[-500:]!r}")

    rows = schema.rows()
    left_open = open_ids(rows)
    ck.set("rows", len(rows))
    ck.set("left_open", len(left_open))
    ck.check(not left_open, f"rows left open: {sorted(left_open)[:5]}")
    counts = {}
    for tid, r in rows.items():
        n = task_number(tid)
        counts[r["status"]] = counts.get(r["status"], 0) + 1
        if n in running:
            ok = (r["status"], r["failure_reason"]) == ("FAILED", ABANDONED_REASON)
        elif n in done:
            ok = r == before[tid]
        elif n in queued:
            ok = (r["status"] == "CANCELED" and r["cancel_requested"]) or \
                 (r["status"] == "SUCCEEDED" and (r["words"], r["bytes"]) == (3, len(r["input_text"])))
        else:
            ok = r["status"] in ("SUCCEEDED", "CANCELED")
        ck.check(ok, f"{tid}: {r}")
    for st, n in sorted(counts.items()):
        ck.set(st.lower(), n)


@scenario("failed-shutdown", needs_db=True)
def failed_shutdown(env, ck):
    """A request outlives the shutdown deadline: the service closes while it is served, a create answers 503, exit 2."""
    schema = env.schema("failed_shutdown")
    args = ["--workers", "1", "--queue-capacity", "8", "--max-words", "8", "--sql-dsn", schema.dsn]
    server = env.server(args)
    c = server.client()
    r = c.create("before the stop")
    c.close()
    ck.check(r.status == 202, f"create before the stop: {r.describe()}")
    left = wait_terminal(server.port, ["task[0]"], time.monotonic() + HANG_GUARD)
    ck.check(not left, f"task[0] not done: {left}")

    # A create under way: its head is read (the interim answer says so), its
    # body not yet sent, so it holds the shutdown past the deadline.
    body = b'{"text":"after the close"}'
    slow = harness.connect(server.port)
    slow.sendall(b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Expect: 100-continue\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    status, _, _ = harness.read_one_response(slow, time.monotonic() + HANG_GUARD)
    ck.check(status == 100, f"interim answer {status}, want 100")
    # The table stays locked until the create is answered: closing the
    # service then waits in its cleanup of open rows, a state the database
    # shows, while the servers still serve.
    lock = harness.TableLock(schema.dsn)
    # A session of its own watches the locks: a query on an open session
    # takes milliseconds, well inside the 2 s the cleanup waits on the table.
    watcher = harness.PsqlSession(schema.dsn)
    try:
        server.send_signal(signal.SIGTERM)
        limit = server.signaled_at + SHUTDOWN_DEADLINE + SHUTDOWN_MARGIN
        while "context deadline exceeded" not in server.stderr_text() and time.monotonic() < limit:
            time.sleep(0.02)  # the process's standard error: nothing to wait on but time
        ck.set("deadline_message_s", round(time.monotonic() - server.signaled_at, 2))
        ck.check(server.alive(), "serve ended right after the failed shutdown")
        waiting = ("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                   f"WHERE NOT l.granted AND l.relation = '{schema.name}.lex_tasks'::regclass "
                   "AND a.query LIKE 'UPDATE lex_tasks SET status=$1, cancel_requested=TRUE%'")
        closing = wait_psql(watcher, waiting, time.monotonic() + HANG_GUARD)
        ck.check(closing, "the service's cleanup of open rows never waited on the locked table")
        slow.sendall(body)
        status, head, answer = harness.read_one_response(slow, time.monotonic() + HANG_GUARD)
        ck.set("closed_answer_s", round(time.monotonic() - server.signaled_at, 2))
        ck.check((status, answer) == (503, b'{"error":"task service closed"}\n'),
                 f"create after the close: {status} {answer!r}")
        ck.check(re.search(rb"(?im)^connection: close\r?$", head) is not None, f"no Connection: close in {head!r}")
    finally:
        watcher.release()
        lock.release()
        slow.close()
    exit_limit = SHUTDOWN_DEADLINE + 2 * (SQL_DEADLINE + SQL_CLEANUP) + SHUTDOWN_MARGIN
    status = server.wait(max(0.0, server.signaled_at + exit_limit - time.monotonic()))
    ck.set("exit_s", round((server.exited_at or time.monotonic()) - server.signaled_at, 2))
    ck.check(status == 2, f"exit status {status}, want 2")
    err = server.stderr_text()
    ck.check(err.startswith("context deadline exceeded\n"), f"standard error {err[-500:]!r}")
    rows = schema.rows()
    ck.check(set(rows) == {"task[0]"} and rows["task[0]"]["status"] == "SUCCEEDED", f"rows {rows}")


# ---------------------------------------------------------------------------
# 5. Slow and idle clients.

IDLE_CONNECTIONS = 2000
SLOW_REQUEST_BODY = b'{"text":"slow client"}'
SLOW_REQUEST = (b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: " + str(len(SLOW_REQUEST_BODY)).encode() + b"\r\n\r\n" + SLOW_REQUEST_BODY)


def open_idle(port, n):
    """n connections: a third never send a byte, the rest made one request
    (keep-alive) and then stay silent."""
    socks = []
    for i in range(n):
        s = harness.connect(port)
        if i % 3:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, body = harness.read_one_response(s, time.monotonic() + HANG_GUARD)
            if status != 200:
                raise HarnessError(f"idle connection {i}: first request answered {status} {body!r}")
        socks.append(s)
    return socks


def trickle(port, data, pause, result, started, release):
    """Sends data one byte at a time, pause seconds apart, and its last byte
    only once release is set, so the request stays under way for as long as
    the scenario needs; started is set after the first byte. result gets the
    status (or an error text) of the answer."""
    try:
        s = harness.connect(port)
        for i, b in enumerate(data):
            if i == len(data) - 1:
                release.wait(HANG_GUARD)
            s.sendall(bytes([b]))
            if i == 0:
                started.release()
            time.sleep(pause)  # the client's own pace
        status, _, body = harness.read_one_response(s, time.monotonic() + HANG_GUARD)
        result.append(status if status else f"no answer {body!r}")
        s.close()
    except OSError as e:
        result.append(f"error {e}")


def closed_by_server(sock, deadline):
    data, how = harness.read_until_close(sock, deadline)
    return how in ("eof", "reset")


@scenario("slow-idle", needs_db=False)
def slow_idle(env, ck):
    """2000 idle and a few byte-at-a-time clients: others still served; SIGTERM not held by idle ones."""
    nofile = IDLE_CONNECTIONS * 2 + 1024
    harness.raise_nofile(nofile)
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", "8"]

    # Phase 1: idle crowd plus slow senders; normal requests are measured.
    server = env.server(args, nofile=nofile)
    c = server.client()
    c.health()
    c.close()
    base_fds = server.steady_fd_count()
    t0 = time.monotonic()
    idle = open_idle(server.port, IDLE_CONNECTIONS)
    ck.set("idle_connections", len(idle))
    ck.set("server_fds_idle", server.fd_count())
    ck.set("idle_open_s", round(time.monotonic() - t0, 2))
    # The slow senders are in the middle of their requests from before the
    # first normal request until after the last: their last byte waits for
    # the normal clients to finish.
    started, release = threading.Semaphore(0), threading.Event()
    slow_results = []
    pause = 3.0 / len(SLOW_REQUEST)  # about 3 s per request
    slow = [threading.Thread(target=trickle, args=(server.port, SLOW_REQUEST, pause, slow_results, started, release),
                             daemon=True)
            for _ in range(4)]
    for t in slow:
        t.start()
    for _ in slow:
        started.acquire(timeout=HANG_GUARD)
    # Normal clients meanwhile: a create (refused only when the workers are
    # behind), a lookup and a health probe, each on a fresh connection, so
    # that accepting has to keep up too. A server held up by the slow or the
    # idle clients would never answer them.
    normal, failures, last_id, created = [], 0, None, []
    c = server.client()
    end = time.monotonic() + 3.0
    while time.monotonic() < end:
        for op in ("create", "lookup", "health"):
            c.close()
            if op == "create":
                r = c.create("normal client")
                ok = r.status == 202 or (r.status == 503 and r.message == "task queue unavailable")
                if r.status == 202:
                    last_id = r.doc["id"]
                    created.append(last_id)
            elif op == "lookup":
                if last_id is None:
                    continue
                r = c.lookup(last_id)
                ok = r.status == 200 and r.doc.get("id") == last_id
            else:
                r = c.health()
                ok = r.status == 200
            normal.append(r)
            if not ok:
                failures += 1
                if failures <= 3:
                    ck.fail(f"normal {op} beside idle and slow clients: {r.describe()}")
    c.close()
    ck.check(all(t.is_alive() for t in slow) and not slow_results,
             f"slow clients ended before the normal ones: {slow_results}")
    # The normal tasks are done, so the queue has room for the slow creates.
    left = wait_terminal(server.port, created, time.monotonic() + HANG_GUARD)
    ck.check(not left, f"normal tasks not done: {sorted(left)[:5]}")
    release.set()
    for t in slow:
        t.join(HANG_GUARD)
    ck.set("normal_requests", len(normal))
    ck.set("normal_failed", failures)
    latency_figures(ck, normal, "normal")
    ck.set("slow_clients", len(slow))
    ck.check(slow_results == [202] * len(slow), f"slow clients' answers: {slow_results}")
    # The idle connections were kept: a sample of them is still served.
    sample = random.Random(env.seed).sample(range(len(idle)), 20)
    kept = 0
    for i in sample:
        try:
            idle[i].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, _ = harness.read_one_response(idle[i], time.monotonic() + HANG_GUARD)
            kept += status == 200
        except OSError:
            pass
    ck.check(kept == len(sample), f"only {kept} of {len(sample)} idle connections still served")
    # Idle connections that the clients close are closed by the server too.
    gone, idle = idle[:len(idle) // 2], idle[len(idle) // 2:]
    for s in gone:
        s.close()
    want = base_fds + len(idle) + 2
    fds = server.settle_fds(want, time.monotonic() + HANG_GUARD)
    ck.set("server_fds_after_half_closed", fds)
    ck.check(fds <= want, f"server holds {fds} descriptors after {len(gone)} idle clients left; want <= {want}")
    # SIGTERM with only idle connections: a clean exit, not held by them (a
    # server that waited for them would run into its deadline: status 2).
    check_stop(ck, server, signal.SIGTERM, want_status=(0,), figure="exit_idle_s")
    sample = random.Random(env.seed).sample(range(len(idle)), 20)
    closed = sum(1 for i in sample if closed_by_server(idle[i], time.monotonic() + HANG_GUARD))
    ck.check(closed == len(sample), f"{len(sample) - closed} idle connections left open after exit")
    for s in idle:
        s.close()

    # Phase 2: idle crowd plus clients stopped in the middle of a request.
    server = env.server(args, nofile=nofile)
    idle = open_idle(server.port, IDLE_CONNECTIONS)
    stop = threading.Event()
    mid_results = []
    half = len(SLOW_REQUEST) // 2
    mids = []
    for _ in range(2):
        s = harness.connect(server.port)
        s.sendall(SLOW_REQUEST[:half])
        mids.append(s)

    def keep_trickling():
        # Mid-request all along: a byte now and then, never the whole body.
        for k in range(4):
            if stop.wait(1.0):
                return
            for m in mids:
                try:
                    m.send(SLOW_REQUEST[half + k:half + k + 1])
                except OSError:
                    return

    trickler = threading.Thread(target=keep_trickling, daemon=True)
    trickler.start()
    status, took = check_stop(ck, server, signal.SIGTERM, want_status=(0, 2), figure="exit_mid_request_s")
    stop.set()
    trickler.join(HANG_GUARD)
    ck.set("exit_mid_request_status", status)
    if status == 2:
        ck.check(took >= SHUTDOWN_DEADLINE - 0.5, f"exit status 2 already after {took:.2f}s")
        ck.check(server.stderr_text().strip() != "", "exit status 2 without a message")
    for s in idle + mids:
        s.close()


# ---------------------------------------------------------------------------
# 6. Hostile input.

def hostile_cases(rng, n):
    """n (name, bytes) requests: malformed lines and headers, bad framing,
    bad bodies, garbage; a few are valid, so the server has work to do."""
    def req(body, ctype="application/json", extra=b"", method=b"POST", path=b"/tasks"):
        head = method + b" " + path + b" HTTP/1.1\r\nHost: x\r\n"
        if ctype is not None:
            head += b"Content-Type: " + ctype.encode() + b"\r\n"
        return head + extra + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body

    def chunked(chunks, ctype=b"application/json"):
        return (b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: " + ctype +
                b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks)

    valid = req(b'{"text":"a b"}')
    fixed = [
        ("empty-line", b"\r\n\r\n"),
        ("no-version", b"GET /health\r\n\r\n"),
        ("bad-version", b"GET /health HTTP/9.9\r\nHost: x\r\n\r\n"),
        ("http10", b"GET /health HTTP/1.0\r\n\r\n"),
        ("lowercase-method", b"get /health HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("space-in-target", b"GET /he alth HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("nul-in-target", b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("bad-escape", b"GET /tasks/%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("escaped-slash-id", b"GET /tasks/a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("dot-segments", b"GET /tasks/../health HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("absolute-form", b"GET http://x/health HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("asterisk", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("long-target", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("huge-header", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * ((1 << 20) + 100) + b"\r\n\r\n"),
        ("many-headers", b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X-A: 1\r\n" * 150000 + b"\r\n"),
        ("header-no-colon", b"GET /health HTTP/1.1\r\nHost x\r\n\r\n"),
        ("header-space-name", b"GET /health HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n"),
        ("obs-fold", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n"),
        ("bare-lf", b"GET /health HTTP/1.1\nHost: x\n\n"),
        ("bare-cr", b"GET /health HTTP/1.1\rHost: x\r\r"),
        ("cl-negative", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: -1\r\n\r\n"),
        ("cl-huge", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                    b"99999999999999999999999\r\n\r\n{}"),
        ("cl-big-short", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                         b"1000000000000\r\n\r\n{\"text\":\"a\"}"),
        ("cl-two-values", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
                          b"Content-Length: 7\r\n\r\n{\"a\":1}"),
        ("cl-list", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5, 5\r\n\r\n"
                    b"12345"),
        ("cl-and-chunked", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("te-unknown", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n"),
        ("te-smuggle", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       b"Transfer-Encoding: xchunked\r\n\r\n" + valid),
        ("te-chunked-not-last", b"POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                b"Transfer-Encoding: chunked, identity\r\n\r\n" + valid),
        ("te-http10", b"POST /tasks HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + valid),
        ("no-host", b"GET /health HTTP/1.1\r\n\r\n"),
        ("two-hosts", b"GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"),
        ("chunk-bad-hex", chunked(b"zz\r\nabc\r\n0\r\n\r\n")),
        ("chunk-overflow", chunked(b"ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n")),
        ("chunk-too-long", chunked(b"3\r\nabcdef\r\n0\r\n\r\n")),
        ("chunk-no-crlf", chunked(b"3\r\nabc0\r\n\r\n")),
        ("chunk-truncated", chunked(b"10\r\n{\"text\"")),
        ("chunk-no-last", chunked(b"e\r\n{\"text\":\"a b\"}\r\n")),
        ("chunk-ext-garbage", chunked(b"e;\x01\x02=\"\r\n{\"text\":\"a b\"}\r\n0\r\n\r\n")),
        ("chunk-huge-total", chunked(b"".join(b"8000\r\n" + b" " * 0x8000 + b"\r\n" for _ in range(4)) +
                                     b"0\r\n\r\n")),
        ("chunk-valid", chunked(b"e\r\n{\"text\":\"a b\"}\r\n0\r\n\r\n")),
        ("chunk-trailer", chunked(b"e\r\n{\"text\":\"a b\"}\r\n0\r\nX-T: 1\r\n\r\n")),
        ("deep-array-100000", req(b"[" * 100000)),
        ("deep-array-60000", req(b"[" * 60000)),
        ("deep-in-text", req(b'{"text":' + b"[" * 60000)),
        ("deep-objects", req(b'{"a":' * 12000)),
        ("deep-closed", req(b"[" * 20000 + b"]" * 20000)),
        ("body-too-large", req(b'{"text":"' + b"a " * 40000 + b'"}')),
        ("trailing-space-over-limit", req(b'{"text":"a"}' + b" " * 65536)),
        ("two-values", req(b'{"text":"a"} {"text":"b"}')),
        ("null", req(b"null")),
        ("text-null", req(b'{"text":null}')),
        ("text-number", req(b'{"text":1}')),
        ("unknown-member", req(b'{"text":"a","x":1}')),
        ("bad-utf8-text", req(b'{"text":"\xff\xfe a"}')),
        ("bad-escape-text", req(b'{"text":"\\ud800\\u00zz"}')),
        ("lone-surrogate", req(b'{"text":"\\ud800 b"}')),
        ("nul-in-text", req(b'{"text":"a\\u0000b"}')),
        ("huge-number", req(b'{"text":"a","n":1e999999}')),
        ("ctype-missing", req(b'{"text":"a"}', ctype=None)),
        ("ctype-text", req(b'{"text":"a"}', ctype="text/plain")),
        ("ctype-latin1", req(b'{"text":"a"}', ctype="application/json; charset=latin1")),
        ("ctype-bad-params", req(b'{"text":"a"}', ctype="application/json;;;=")),
        ("ctype-long", req(b'{"text":"a"}', ctype="application/json; x=" + "y" * 60000)),
        ("ctype-two", req(b'{"text":"a"}', extra=b"Content-Type: text/plain\r\n")),
        ("truncated-body", req(b'{"text":"a b"}')[:-5]),
        ("truncated-head", valid[:20]),
        ("get-with-body", req(b"garbage", method=b"GET", path=b"/health")),
        ("cancel-unknown", req(b"", method=b"POST", path=b"/tasks/task[999999]/cancel")),
        ("lookup-huge-id", req(b"", method=b"GET", path=b"/tasks/task[" + b"9" * 5000 + b"]")),
        ("wrong-method", req(b"", method=b"DELETE", path=b"/tasks")),
        ("head", b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("pipelined", valid * 20 + b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("pipelined-then-garbage", valid * 3 + b"\x00\x01\x02garbage\r\n\r\n"),
        ("expect-continue", req(b'{"text":"a b"}', extra=b"Expect: 100-continue\r\n")),
        ("upgrade", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"),
        ("h2-preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        ("tls-hello", bytes.fromhex("16030100a5010000a10303") + bytes(160)),
        ("valid", valid),
    ]
    cases = list(fixed)
    while len(cases) < n:
        kind = rng.randrange(5)
        if kind == 0:  # binary garbage
            data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4096)))
            cases.append(("garbage", data))
        elif kind == 1:  # a valid request with bytes flipped, cut or repeated
            base = bytearray(rng.choice([valid, fixed[rng.randrange(len(fixed))][1][:8192]]))
            for _ in range(rng.randint(1, 8)):
                op = rng.randrange(3)
                pos = rng.randrange(len(base) + 1)
                if op == 0 and base:
                    base[min(pos, len(base) - 1)] = rng.randrange(256)
                elif op == 1:
                    del base[pos:pos + rng.randint(1, 16)]
                else:
                    base[pos:pos] = bytes(rng.choice(b"\r\n :{}[]\"\\\x00\xff0") for _ in range(rng.randint(1, 8)))
            cases.append(("mutated", bytes(base)))
        elif kind == 2:  # random JSON-ish bodies
            alphabet = b'{}[]":,\\ ntrufalse0123456789.eE+-text\xc3\xa9\xff'
            body = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 200)))
            cases.append(("random-json", req(body)))
        elif kind == 3:  # random request lines
            line = bytes(rng.choice(b"GETPOST /tasks[]%0123HTP.\t\x7f\x80") for _ in range(rng.randint(0, 80)))
            cases.append(("random-line", line + b"\r\nHost: x\r\n\r\n"))
        else:  # random header fields
            fields = b"".join(bytes(rng.choice(b"abcXYZ-:; =\t\x01\x7f\xff,\"") for _ in range(rng.randint(0, 60)))
                              + b"\r\n" for _ in range(rng.randint(1, 10)))
            cases.append(("random-headers", b"POST /tasks HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + b'{"text":"a"}'))
    return cases


# Framing the server refuses: one answer, then the connection closes, so the
# request in the body never runs.
HOSTILE_EXACT = {"te-smuggle": [501], "te-chunked-not-last": [400], "te-http10": [400], "no-host": [400],
                 "two-hosts": [400]}


def hostile_exchange(port, data, timeout):
    """Sends data, ends the sending side, reads to the end; (statuses, how)."""
    try:
        s = harness.connect(port, timeout=timeout)
    except OSError as e:
        return None, f"connect failed: {e}"
    deadline = time.monotonic() + timeout
    try:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may answer and close before taking everything
        out, how = harness.read_until_close(s, deadline)
    finally:
        s.close()
    statuses = []
    rest = out
    while rest:
        if not rest.startswith(b"HTTP/1.1 ") or len(rest) < 12 or not rest[9:12].isdigit():
            return statuses, f"not HTTP: {rest[:80]!r}"
        statuses.append(int(rest[9:12]))
        head, sep, body = rest.partition(b"\r\n\r\n")
        if not sep:
            return statuses, "truncated head"
        m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
        n = int(m.group(1)) if m else 0
        # The answer to a HEAD request has a Content-Length but no body: when
        # the request held one and the next answer follows the head at once,
        # this answer was that one. No body the server sends starts so.
        if b"HEAD" in data and re.match(rb"HTTP/1\.1 \d{3} ", body):
            n = 0
        rest = body[n:]
    return statuses, how


@scenario("hostile", needs_db=False)
def hostile(env, ck):
    """Thousands of malformed requests: each answered or closed, the server stays up and healthy."""
    args = ["--workers", "2", "--queue-capacity", "16", "--max-words", "8"]
    servers = [env.server(args), env.server(args + ["--http-adapter", "radixmux"])]
    base_fds = []
    for s in servers:
        c = s.client()
        c.health()
        c.close()
        base_fds.append(s.steady_fd_count())
    rng = random.Random(env.seed)
    cases = hostile_cases(rng, 4000)
    ck.set("requests", len(cases))
    ck.set("seed", env.seed)
    statuses, closed_silently, problems = {}, 0, []
    mu = threading.Lock()
    nxt = [0]

    def worker():
        nonlocal closed_silently
        while True:
            with mu:
                i = nxt[0]
                nxt[0] += 1
            if i >= len(cases):
                return
            name, data = cases[i]
            server = servers[i % 2]
            port = server.admin_port if i % 10 == 9 else server.port
            got, how = hostile_exchange(port, data, timeout=HANG_GUARD)
            with mu:
                if got is None or how not in ("eof", "reset"):
                    problems.append(f"{name} #{i} ({'radixmux' if i % 2 else 'stdlib'}): {how}; "
                                    f"answers {got}; request {data[:120]!r}")
                elif name in HOSTILE_EXACT and got != HOSTILE_EXACT[name]:
                    problems.append(f"{name} #{i}: answers {got}, want {HOSTILE_EXACT[name]}")
                for st in got or []:
                    statuses[st] = statuses.get(st, 0) + 1
                    if st >= 500 and st not in (501, 503, 505):
                        problems.append(f"{name} #{i}: answered {st}; request {data[:120]!r}")
                if got == []:
                    closed_silently += 1

    t0 = time.monotonic()
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(8)]
    for t in threads:
        t.start()
    storm_end = time.monotonic() + 5 * HANG_GUARD
    for t in threads:
        t.join(max(0.0, storm_end - time.monotonic()))
    ck.check(not any(t.is_alive() for t in threads), "the storm did not end")
    ck.set("seconds", round(time.monotonic() - t0, 1))
    for st in sorted(statuses):
        ck.set(f"answered_{st}", statuses[st])
    ck.set("closed_without_answer", closed_silently)
    for p in problems[:10]:
        ck.fail(p)
    ck.check(len(problems) <= 10, f"{len(problems)} problems in all")

    for s, base in zip(servers, base_fds):
        name = "radixmux" if "radixmux" in s.args else "stdlib"
        ck.check(s.alive(), f"{name} server died: status {s.proc.returncode}, stderr {s.stderr_text()[-500:]!r}")
        if not s.alive():
            continue
        # Every connection of the storm is closed again (closing ones linger
        # for a second at most).
        fds = s.settle_fds(base, time.monotonic() + HANG_GUARD)
        ck.set(f"fds_{name}_before_after", f"{base}/{fds}")
        ck.check(fds <= base, f"{name}: {fds} descriptors open after the storm, {base} before")
        c = s.client()
        h = c.health()
        ck.check(h.status == 200 and h.doc == {"status": "ok"}, f"{name}: /health after the storm: {h.describe()}")
        r = c.create("still healthy")
        ck.check(r.status == 202, f"{name}: create after the storm: {r.describe()}")
        c.close()
        if r.status == 202:
            exp = Expect("SUCCEEDED", 2, 13, 13, "still healthy")
            done = {}
            left = wait_terminal(s.port, [r.doc["id"]], time.monotonic() + HANG_GUARD,
                                 lambda i, d: done.__setitem__(i, d))
            ck.check(not left and not doc_problem(r.doc["id"], done.get(r.doc["id"]), exp),
                     f"{name}: task after the storm: {done or left}")
        st, body = harness.admin_health(s.admin_port)
        ck.check((st, body) == (200, b"ready\n"), f"{name}: /debug/health after the storm: {st} {body!r}")
        check_stop(ck, s, signal.SIGTERM, label=f"{name}: ", figure=f"exit_{name}_s")


# ---------------------------------------------------------------------------
# 7. Several processes sharing one table, behind nginx.
#
# Three (or four) `serve --sql-shared` processes on one table in a schema of
# their own, with nginx in front of them all; the load goes to nginx, which
# spreads it. Each process connects under its own application_name, so the
# audit (harness.Audit: every change of the task tables, with its writer and
# the database's clock) tells its writes and registrations apart from the
# others'. After the fault and the load, every scenario checks the same
# things (shared_end): every row terminal, no row left a terminal status,
# every 202 task ended as its text says (FAILED as abandoned only when it ran
# in a faulted process, CANCELED only when a client canceled it), no number
# handed out twice and none skipped, and no process wrote a row after
# another took it from its registration.

SHARED_NAMES = ("wt-a", "wt-b", "wt-c")
SHARED_LEASE = 2.0
SHARED_MAX_WORDS = 12
SHARED_ARGS = ["--workers", "2", "--queue-capacity", "4", "--max-words", str(SHARED_MAX_WORDS)]
# The open rows of a process that died or stopped are settled (terminal, or
# held by a live process) within its lease and a takeover pass: the goal is
# the lease plus 2 s from the fault. The check allows the shutdown checks'
# margin on top, so that only a takeover that does not come reaches it; the
# figure settle_s is the time measured.
SETTLE_GOAL = SHARED_LEASE + 2.0
SETTLE_LIMIT = SETTLE_GOAL + SHUTDOWN_MARGIN
# A process of the other mode waits this long for the table, then exits 2.
TABLE_WAIT = 5.0
IN_USE = "task table lex_tasks is in use by another process"

SHARED_ALLOWED = {
    # A process answers 503 "task database unavailable" to a create while it
    # does not trust its lease (between two renewals on a slow machine).
    "create": {"202", "503 task queue unavailable", "503 task database unavailable"},
    "lookup": {"200"},
    "cancel": {"202", "409 task already terminal or cancel requested"},
}
# nginx answers 504 to a request its server did not answer within
# Nginx.READ_TIMEOUT (any time: a slow machine), and 502 to one its server
# dropped (only once a server was faulted).
PROXY_TIMEOUT = "504"
PROXY_DROPPED = "502"


class SharedRun:
    """Serve processes sharing the table of a fresh schema, by name, behind
    one nginx whose upstream holds every one of them (spare ones too, which
    start later on a port chosen now), and the audit of the table."""

    def __init__(self, env, ck, tag, names=SHARED_NAMES, spare=(), cluster=None):
        self.env, self.ck = env, ck
        self.schema = env.schema(tag, cluster)
        # A first process makes the tables and leaves, so that the audit is
        # in place before any process of the scenario registers.
        first = self.start("wt-prepare")
        status, _ = first.stop_by_signal(signal.SIGTERM)
        if status != 0:
            raise HarnessError(f"the process that made the tables exited {status}: {first.stderr_text()[-500:]!r}")
        self.audit = harness.Audit(self.schema)
        self.servers = {}
        for name in names:
            self.servers[name] = self.start(name)
        self.spare_ports = {name: harness.free_port() for name in spare}
        self.nginx = harness.Nginx([s.port for s in self.servers.values()], later=self.spare_ports.values())
        env.cleanup(self.nginx.stop)
        self.watcher = harness.PsqlSession(self.schema.dsn)
        env.cleanup(lambda: self.watcher.release())
        self.loads = []
        self.t0 = self.db_now()  # the history's times are given from here

    def dsn(self, name):
        return harness.with_dsn_param(self.schema.dsn, "application_name", name)

    def args(self, name, shared=True):
        return SHARED_ARGS + ["--sql-dsn", self.dsn(name)] + \
            (["--sql-shared", "--sql-lease", f"{SHARED_LEASE:g}s"] if shared else [])

    def start(self, name, shared=True, listen="127.0.0.1:0"):
        return self.env.server(self.args(name, shared), listen=listen)

    def start_spare(self, name, shared=True):
        """Starts the spare process name on its port (in nginx's upstream)."""
        self.servers[name] = self.start(name, shared, listen=f"127.0.0.1:{self.spare_ports[name]}")
        return self.servers[name]

    def reconnect(self):
        """A new watcher session (after a restart of the database)."""
        self.watcher.release()
        self.watcher = harness.PsqlSession(self.schema.dsn)

    def db_now(self):
        return float(self.watcher.query("SELECT extract(epoch FROM clock_timestamp())")[0][0])

    def load(self, clients=9):
        """Load through nginx until stopped: creates (a tenth over the word
        limit), lookups and a cancel every seventh request."""
        load = Load(self.nginx.port, clients, self.env.seed + len(self.loads), SHARED_MAX_WORDS, cancel_every=7)
        load.start(4 * HANG_GUARD)  # until stopped
        self.loads.append(load)
        return load

    def load_reaching_all(self):
        """Starts a load (see load) and waits until each of the first
        processes has stored a create of it; gives the load."""
        since = self.db_now()
        load = self.load()
        self.wait_inserts(SHARED_NAMES, since)
        return load

    def wait_sql(self, cond, what):
        """Evaluates the SQL condition cond until it holds, bounded by the
        hang guard; gives the database's clock when it held, or None."""
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline:
            (held, now), = self.watcher.query(f"SELECT coalesce(({cond}), false), "
                                              "extract(epoch FROM clock_timestamp())")
            if held == "t":
                return float(now)
            time.sleep(0.01)  # other processes' state: nothing to wait on but time
        self.ck.fail(f"{what}: not within {HANG_GUARD:.0f}s")
        return None

    def wait_inserts(self, names, since):
        """Waits until each of names has stored a create's row since the
        database time since (the load reaches it, it takes creates)."""
        apps = ", ".join(f"'{n}'" for n in names)
        return self.wait_sql(f"SELECT count(DISTINCT app) = {len(names)} FROM faults_audit WHERE tbl = 'lex_tasks' "
                             f"AND op = 'INSERT' AND app IN ({apps}) AND at >= to_timestamp({since})",
                             f"creates stored by each of {', '.join(names)}") is not None

    def wait_running(self, name):
        """Waits until a row is RUNNING and another QUEUED under the
        registrations of name; gives the database's clock then (or None)."""
        return self.wait_sql("SELECT bool_or(t.status = 'RUNNING') AND bool_or(t.status = 'QUEUED') "
                             "FROM lex_tasks t JOIN faults_audit a ON a.tbl = 'lex_task_owners' "
                             f"AND a.op = 'INSERT' AND a.app = '{name}' AND (a.new_row->>'id')::bigint = t.owner "
                             "WHERE t.status IN ('QUEUED', 'RUNNING')", f"a task of {name} running, another queued")

    def stop_all(self, ck):
        """SIGTERM to every process still running: each exits 0 in time,
        saying nothing."""
        for name, server in self.servers.items():
            if server.alive():
                check_stop(ck, server, signal.SIGTERM, label=f"{name}: ", figure=f"exit_{short(name)}_s")
                ck.check(server.stderr_text() == "", f"{name} wrote to stderr: {server.stderr_text()[-500:]!r}")


def short(name):
    return name.removeprefix("wt-")


class History:
    """The audit read back: each process's registrations and the changes of
    each task row, in order."""

    def __init__(self, changes):
        self.changes = changes
        self.app_of = {}      # registration id -> the process (application_name) that made it
        self.made = {}        # registration id -> when
        self.ended = {}       # registration id -> the change that deleted it
        self.by_row = {}      # task id -> its changes, in order
        for c in changes:
            if c.table == "lex_task_owners":
                if c.op == "INSERT":
                    self.app_of[c.new["id"]] = c.app
                    self.made[c.new["id"]] = c.at
                elif c.op == "DELETE":
                    self.ended[c.old["id"]] = c
            elif c.table == "lex_tasks":
                self.by_row.setdefault(c.row, []).append(c)

    def regs_of(self, name, before=float("inf")):
        """The registrations name made before the database time before."""
        return {r for r, app in self.app_of.items() if app == name and self.made[r] <= before}

    def lost_leases(self):
        """Registrations that another process deleted (they had expired):
        (registration, its process, the deleting change)."""
        return [(r, self.app_of.get(r), c) for r, c in self.ended.items() if c.app != self.app_of.get(r)]

    def inserts(self, name=None):
        return [c for c in self.changes if c.table == "lex_tasks" and c.op == "INSERT" and
                (name is None or c.app == name)]


def left_behind(hist, name, regs, t_fault, t_back=float("inf")):
    """The open rows that the process name, faulted at database time
    t_fault, left under its registrations regs: each row as its last
    statements (sent before the fault, landing until t_back) left it, before
    any other process changed it. {id: row}."""
    rows = {}
    for tid, changes in hist.by_row.items():
        state = None
        for c in changes:
            if c.at >= t_fault and not (c.app == name and c.at < t_back):
                break
            state = c.new
        if state and state["status"] in OPEN and state.get("owner") in regs:
            rows[tid] = state
    return rows


def wait_settled(run, regs):
    """Waits until no open row is held by the registrations regs (bounded
    by the hang guard); gives whether none is."""
    owners = ", ".join(str(r) for r in regs) or "NULL"
    return run.wait_sql(f"SELECT NOT EXISTS (SELECT 1 FROM lex_tasks WHERE status IN ('QUEUED', 'RUNNING') "
                        f"AND owner IN ({owners}))", "the rows of the faulted process settled") is not None


def settle_figures(ck, hist, name, regs, rows, t_fault, t_back=float("inf")):
    """Each of rows (left_behind's) is settled, terminal or held by a live
    process, by another process's change: settle_s is the latest such
    change after the fault (database time), checked against the limit."""
    latest, unsettled = 0.0, []
    for tid in rows:
        done = next((c for c in hist.by_row[tid] if c.at >= t_fault and not (c.app == name and c.at < t_back) and
                     (c.new is None or c.new["status"] in TERMINAL or
                      (c.new["owner"] is not None and c.new["owner"] not in regs))), None)
        if done is None:
            unsettled.append(tid)
        else:
            latest = max(latest, done.at - t_fault)
    ck.set("settle_s", round(latest, 2))
    ck.set("settle_goal_s", SETTLE_GOAL)
    ck.check(not unsettled, f"rows open at the fault never settled: {sorted(unsettled)[:5]}")
    ck.check(latest <= SETTLE_LIMIT, f"rows open at the fault settled only {latest:.2f}s after it "
                                     f"(goal {SETTLE_GOAL:g}s, limit {SETTLE_LIMIT:g}s)")


def shared_answers(ck, load, allowed, t_fault=None, after_fault=()):
    """The load's answers: those of allowed, and nginx's 504; from t_fault
    on (answers ending then or later) also nginx's 502 and after_fault."""
    before = {k: v | {PROXY_TIMEOUT} for k, v in allowed.items()}
    after = {k: v | {PROXY_TIMEOUT, PROXY_DROPPED} | set(after_fault) for k, v in allowed.items()}
    early = [r for r in load.records if t_fault is None or r[1].t0 + r[1].latency < t_fault]
    late = [r for r in load.records if t_fault is not None and r[1].t0 + r[1].latency >= t_fault]
    seen = check_answers(ck, early, before)
    for key, n in check_answers(ck, late, after, label="after the fault: ").items():
        seen[key] = seen.get(key, 0) + n
    for (kind, key), n in sorted(seen.items()):
        if key not in ("200", "202"):
            ck.set(f"{kind}_{key.replace(' ', '_').replace(';', '')}", n)


def shared_end(ck, run, failed_ok=(), expired_ok=False, exclusive=()):
    """The end of every scenario of several processes, once its loads have
    stopped: every row ends terminal while the processes still run; then
    each is stopped by SIGTERM (exit 0), and the table and its history are
    checked (see the section's head). failed_ok: the rows that may end
    FAILED as abandoned (with expired_ok, also every row that ran under a
    registration that expired); in any case only a row whose registration
    another process had ended may end so. exclusive: the processes that
    held the table alone (their numbers do not come from the counter row).
    Gives the rows and the History."""
    accepted, canceled, texts_not_accepted = {}, set(), set()
    for load in run.loads:
        ck.check(not load.duplicates, f"ids answered 202 twice: {load.duplicates[:5]}")
        for tid, exp in load.accepted.items():
            ck.check(tid not in accepted, f"{tid} answered 202 to two loads")
            accepted[tid] = exp
        canceled |= load.canceled_ids
        texts_not_accepted |= {r[3].text for r in load.of_kind("create") if r[1].status != 202}
    ck.set("accepted", len(accepted))
    ck.set("sent", sum(len(load.records) for load in run.loads))

    rows = wait_rows(run.schema, lambda rs: not open_ids(rs), time.monotonic() + HANG_GUARD)
    still = open_ids(rows)
    ck.check(not still, f"rows still open {HANG_GUARD:.0f}s after the load: "
                        f"{[(i, rows[i]['status']) for i in sorted(still)[:5]]}")
    run.stop_all(ck)
    rows = run.schema.rows()
    hist = History(run.audit.changes())
    ck.set("rows", len(rows))
    ck.set("rows_without_202", len(set(rows) - set(accepted)))
    ck.set("loadavg", round(os.getloadavg()[0], 1))

    # Every 202 task has its row, ended as its text says.
    missing = set(accepted) - set(rows)
    ck.set("lost", len(missing | (still & set(accepted))))
    ck.check(not missing, f"tasks answered 202 without a row: {sorted(missing)[:5]}")
    abandoned = {i for i, r in rows.items() if r["status"] == "FAILED" and r["failure_reason"] == ABANDONED_REASON}
    ck.set("failed_abandoned", len(abandoned))
    for tid, exp in accepted.items():
        r = rows.get(tid)
        if r is None or tid in abandoned:
            continue
        allowed = TERMINAL if tid in canceled else (exp.status,)
        if (p := row_problem(tid, r, exp, allowed)):
            ck.fail(f"row {tid}: {p}")
    for i in [i for i, r in rows.items() if i not in accepted and r["input_text"] not in texts_not_accepted][:3]:
        ck.fail(f"row {i} that no create explains: {rows[i]}")
    # CANCELED only by a client; FAILED as abandoned only where allowed.
    not_canceled = sorted(i for i, r in rows.items() if r["status"] == "CANCELED" and i not in canceled)
    ck.set("canceled", sum(1 for r in rows.values() if r["status"] == "CANCELED"))
    ck.check(not not_canceled, f"rows CANCELED that no client canceled: {not_canceled[:5]}; "
                               f"{[c.describe(run.t0) for i in not_canceled[:2] for c in hist.by_row.get(i, [])]}")
    unexpected = []
    for tid in sorted(abandoned):
        how = next((c for c in hist.by_row.get(tid, []) if c.new and c.new["status"] == "FAILED"), None)
        reg = how.old.get("owner") if how and how.old else None
        end = hist.ended.get(reg)
        expired = end is not None and end.app != hist.app_of.get(reg)
        ck.check(how and how.old["status"] == "RUNNING" and expired,
                 f"{tid} ended FAILED as abandoned, but its registration {reg} was not ended by another process: "
                 f"{[c.describe(run.t0) for c in hist.by_row.get(tid, [])]}; "
                 f"registration ended by {end.describe(run.t0) if end else '-'}")
        if tid not in failed_ok and not (expired_ok and expired):
            unexpected.append(f"{tid} under registration {reg} of {hist.app_of.get(reg)}, deleted by "
                              f"{end.app if end else '-'}: {[c.describe(run.t0) for c in hist.by_row[tid]]}")
    ck.check(not unexpected, f"{len(unexpected)} rows ended FAILED as abandoned that were not running in a "
                             f"faulted process: {unexpected[:3]}")

    # The history: no row left a terminal status or was written again once
    # terminal; no process wrote a row under a registration after another
    # process had taken the row from it (failed or took it over).
    left, rewritten, fenced = [], [], []
    for tid, changes in hist.by_row.items():
        taken_from = set()
        for c in changes:
            if c.old and c.old["status"] in TERMINAL:
                (left if c.new is None or c.new["status"] != c.old["status"] else rewritten).append(c)
            held = (c.new or c.old).get("owner")
            if (c.app, held) in taken_from:
                fenced.append(c)
            if c.old and c.old.get("owner") is not None and hist.app_of.get(c.old["owner"]) not in (None, c.app) \
                    and (c.new is None or c.new.get("owner") != c.old["owner"] or c.new["status"] == "FAILED"):
                taken_from.add((hist.app_of[c.old["owner"]], c.old["owner"]))
    ck.set("changes", len(hist.changes))
    for what, bad in (("left a terminal status", left), ("was written again once terminal", rewritten),
                      ("was written under a registration after another process had taken it", fenced)):
        ck.check(not bad, f"{len(bad)} rows {what}: {[c.describe(run.t0) for c in bad[:5]]}")
    # Numbers: those of the shared processes' rows come from the counter
    # row, each once, none skipped; a process holding the table alone
    # numbers after the largest row it finds.
    numbers = {}
    for c in hist.inserts():
        if c.app not in exclusive:
            numbers[task_number(c.row)] = numbers.get(task_number(c.row), 0) + 1
    twice = sorted(n for n, k in numbers.items() if k > 1)
    ck.check(not twice, f"numbers stored twice: {twice[:5]}")
    gaps = [n for n in range(max(numbers, default=-1) + 1) if n not in numbers]
    ck.check(not gaps, f"numbers skipped: {gaps[:5]}")
    last = harness.psql(run.schema.dsn, "SELECT last_number FROM lex_task_numbers WHERE name = 'lex_tasks'")
    ck.check(last == [[str(max(numbers, default=-1))]], f"counter {last}, want {max(numbers, default=-1)}")
    # Each process took creates; registrations and the leases lost.
    for name in run.servers:
        ck.set(f"rows_by_{short(name)}", len(hist.inserts(name)))
    ck.set("registrations", len(hist.app_of))
    ck.set("registrations_expired", len(hist.lost_leases()))
    return rows, hist


def shared_fault(env, ck, tag, sig):
    """Three processes under load behind nginx; sig to one of them while a
    task of it runs; see shared-sigkill and shared-sigstop."""
    run = SharedRun(env, ck, tag)
    load = run.load_reaching_all()
    time.sleep(1.0)  # load before the fault
    victim = "wt-b"
    server = run.servers[victim]
    t_fault = run.wait_running(victim) or run.db_now()
    t_fault_mono = time.monotonic()
    server.send_signal(sig)
    regs = History(run.audit.changes()).regs_of(victim)
    wait_settled(run, regs)
    t_back = float("inf")
    if sig == signal.SIGSTOP:
        # Stopped for more than two leases: it comes back to a table where
        # its registration is gone, drops its tasks without writing, and
        # registers again; nginx gives it creates again a second later.
        time.sleep(max(0.0, t_fault_mono + 2 * SHARED_LEASE + 1.0 - time.monotonic()))
        t_back = run.db_now()
        server.send_signal(signal.SIGCONT)
        ck.set("stopped_s", round(t_back - t_fault, 1))
        back = run.wait_inserts([victim], t_back)
        hist = History(run.audit.changes())
        again = sorted(hist.made[r] for r in hist.regs_of(victim) - regs)
        ck.check(again, f"{victim} did not register again after SIGCONT")
        if again:
            ck.set("registered_again_after_s", round(again[0] - t_back, 2))
        ck.check(back, f"{victim} took no create after SIGCONT")
    else:
        ck.check(server.wait(HANG_GUARD) == -signal.SIGKILL, f"{victim} did not die of SIGKILL")
    time.sleep(2.0)  # load after the fault
    load.stop.set()
    load.join()
    shared_answers(ck, load, SHARED_ALLOWED, t_fault_mono)
    # What the faulted process left open: its RUNNING rows alone may end
    # FAILED as abandoned.
    hist = History(run.audit.changes())
    rows = left_behind(hist, victim, regs, t_fault, t_back)
    running = {i for i, r in rows.items() if r["status"] == "RUNNING"}
    ck.set("running_at_fault", len(running))
    ck.set("queued_at_fault", len(rows) - len(running))
    settle_figures(ck, hist, victim, regs, rows, t_fault, t_back)
    _, hist = shared_end(ck, run, failed_ok=running)
    # Once back, it wrote only under a registration made since.
    late = [c for c in hist.changes if c.app == victim and c.table == "lex_tasks" and c.at >= t_back and
            (c.new or c.old).get("owner") in regs]
    ck.check(not late, f"{victim} wrote under its registration of before the fault: "
                       f"{[c.describe(run.t0) for c in late[:5]]}")
    lost = [(r, app) for r, app, _ in hist.lost_leases() if app != victim]
    ck.check(not lost, f"registrations of processes that ran on expired: {lost[:5]}")


@scenario("shared-sigkill", needs_db=True)
def shared_sigkill(env, ck):
    """Three shared processes behind nginx, one killed under load: its rows settled in time, only its running ones FAILED."""
    shared_fault(env, ck, "shared_kill", signal.SIGKILL)


@scenario("shared-sigstop", needs_db=True)
def shared_sigstop(env, ck):
    """Three shared processes behind nginx, one stopped for two leases: its rows settled in time, fenced, it serves again."""
    shared_fault(env, ck, "shared_stop", signal.SIGSTOP)


@scenario("shared-db-restart", needs_db=True)
def shared_db_restart(env, ck):
    """PostgreSQL restarts under three shared processes behind nginx: each serves again by itself, nothing lost or twice."""
    cluster = env.cluster()
    run = SharedRun(env, ck, "shared_restart", cluster=cluster)
    load = run.load_reaching_all()
    t_fault = time.monotonic()
    cluster.restart_server()
    t_up = time.monotonic()
    run.reconnect()
    t_back = run.db_now()
    ck.set("restart_s", round(t_up - t_fault, 1))
    # Every process takes creates again, by itself.
    run.wait_inserts(SHARED_NAMES, t_back)
    ck.set("all_back_after_s", round(time.monotonic() - t_up, 2))
    time.sleep(2.0)  # load after the restart
    load.stop.set()
    load.join()
    shared_answers(ck, load, OUTAGE_ALLOWED)
    # A lease may run out while the database is away: the running tasks of
    # a process whose registration expired may end FAILED as abandoned.
    shared_end(ck, run, expired_ok=True)


@scenario("shared-rolling", needs_db=True)
def shared_rolling(env, ck):
    """A rolling restart behind nginx: a fourth shared process joins, one leaves by SIGTERM: exit 0, nothing fails."""
    run = SharedRun(env, ck, "shared_rolling", spare=["wt-d"])
    load = run.load_reaching_all()
    t_join = run.db_now()
    run.start_spare("wt-d")
    run.wait_inserts(["wt-d"], t_join)
    leaving = "wt-a"
    t_leave = run.wait_running(leaving) or run.db_now()
    t_leave_mono = time.monotonic()
    check_stop(ck, run.servers[leaving], signal.SIGTERM, figure="leave_exit_s")
    ck.check(run.servers[leaving].stderr_text() == "",
             f"{leaving} wrote to stderr: {run.servers[leaving].stderr_text()[-500:]!r}")
    time.sleep(2.0)  # load after the leave
    load.stop.set()
    load.join()
    shared_answers(ck, load, SHARED_ALLOWED, t_leave_mono, after_fault={"503 task service closed"})
    _, hist = shared_end(ck, run)
    ck.set("handed_back", len(handed_back(hist, [leaving], t_leave)))
    ck.set("finished_while_leaving", sum(1 for c in hist.changes if c.table == "lex_tasks" and c.app == leaving and
                                         c.at >= t_leave and c.new and c.new["status"] in TERMINAL))
    regs = hist.regs_of(leaving)
    gone = [hist.ended.get(r) for r in regs]
    ck.check(regs and all(c is not None and c.app == leaving for c in gone),
             f"{leaving} did not delete its registration itself: {[c and c.describe(run.t0) for c in gone]}")
    lost = hist.lost_leases()
    ck.check(not lost, f"registrations expired: {[(r, app) for r, app, _ in lost[:5]]}")


def handed_back(hist, names, since):
    """The rows that the processes names handed back (their owner cleared by
    the process itself) since the database time since."""
    return {c.row for c in hist.changes if c.table == "lex_tasks" and c.app in names and c.at >= since and
            c.old and c.old.get("owner") is not None and hist.app_of.get(c.old["owner"]) == c.app and
            c.new and c.new.get("owner") is None}


def refused_start(ck, run, name, shared, label):
    """Starts a process of the other mode on the table: it exits 2 with the
    in-use message after waiting for the table, never listens, writes
    nothing and leaves no connection."""
    t0 = time.monotonic()
    cmd = [run.env.binary, "serve", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"] + run.args(name, shared)
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    run.env.cleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
    try:
        out, err = p.communicate(timeout=TABLE_WAIT + SHUTDOWN_MARGIN + HANG_GUARD)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    took = time.monotonic() - t0
    ck.set(f"{label}_exit_s", round(took, 2))
    ck.check((p.returncode, out, err) == (2, b"", (IN_USE + "\n").encode()),
             f"{label} process: exit {p.returncode}, stdout {out[:200]!r}, stderr {err[-500:]!r}; want 2 and "
             f"{IN_USE!r}")
    ck.check(took <= TABLE_WAIT + SHUTDOWN_MARGIN, f"{label} process took {took:.1f}s to give up "
                                                   f"(limit {TABLE_WAIT + SHUTDOWN_MARGIN:g}s)")
    wrote = [c for c in History(run.audit.changes()).changes if c.app == name]
    ck.check(not wrote, f"{label} process wrote: {[c.describe(run.t0) for c in wrote[:5]]}")
    # Its connections end with it (their backends notice a moment later).
    run.wait_sql(f"NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE application_name = '{name}')",
                 f"the connections of the {label} process ending")


@scenario("shared-modes", needs_db=True)
def shared_modes(env, ck):
    """Exclusive refused while three shared run behind nginx, shared refused while one exclusive runs: exit 2, no write."""
    run = SharedRun(env, ck, "shared_modes", spare=["wt-alone"])
    load = run.load_reaching_all()
    refused_start(ck, run, "wt-alone-refused", shared=False, label="exclusive")
    # The shared processes leave under the load, each handing its queued
    # tasks back, and one holding the table alone takes it over: it runs
    # what the last of them handed back.
    run.wait_running(SHARED_NAMES[-1])
    t_leave, t_leave_mono = run.db_now(), time.monotonic()
    for name in SHARED_NAMES:
        check_stop(ck, run.servers[name], signal.SIGTERM, label=f"{name}: ", figure=f"exit_{short(name)}_s")
    load.stop.set()
    load.join()
    shared_answers(ck, load, SHARED_ALLOWED, t_leave_mono, after_fault={"503 task service closed"})
    t_alone = run.db_now()
    run.start_spare("wt-alone", shared=False)
    load2 = run.load()
    run.wait_inserts(["wt-alone"], t_alone)
    refused_start(ck, run, "wt-shared-refused", shared=True, label="shared")
    load2.stop.set()
    load2.join()
    shared_answers(ck, load2, SHARED_ALLOWED)
    _, hist = shared_end(ck, run, exclusive={"wt-alone"})
    back = handed_back(hist, SHARED_NAMES, t_leave)
    ck.set("handed_back", len(back))
    ck.set("handed_back_run_alone", sum(1 for i in back if hist.by_row[i][-1].app == "wt-alone"))


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", help="the wordtally executable")
    ap.add_argument("--scenario", action="append", help="run only this scenario (repeatable)")
    ap.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock, printed)")
    ap.add_argument("--list", action="store_true", help="list the scenarios and exit")
    opts = ap.parse_args()

    if opts.list:
        for name, (_, needs_db, doc) in SCENARIOS.items():
            print(f"{name:14} {'[database] ' if needs_db else ''}{doc}")
        return 0
    if not opts.binary:
        ap.error("--binary is required")
    binary = os.path.abspath(opts.binary)
    if not os.access(binary, os.X_OK):
        print(f"faults: {binary} is not an executable", file=sys.stderr)
        return 2
    names = opts.scenario or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        print(f"faults: unknown scenario {', '.join(unknown)}; see --list", file=sys.stderr)
        return 2
    admin_dsn = os.environ.get("WORDTALLY_TEST_DSN", "")
    if any(SCENARIOS[n][1] for n in names) and not admin_dsn:
        print("faults: WORDTALLY_TEST_DSN is not set: run the tests with ./scripts/test, which starts a throwaway "
              "PostgreSQL (or run `scripts/testdb start DIR` and export the line it prints)", file=sys.stderr)
        return 2
    seed = opts.seed if opts.seed is not None else int(time.time()) % 100000
    print(f"faults: seed {seed} (rerun with --seed {seed})", flush=True)
    harness.raise_nofile(8192)

    passed, failed = 0, 0
    shared = {}
    try:
        for name in names:
            fn = SCENARIOS[name][0]
            ck = Checker(name)
            env = Env(binary, admin_dsn, seed, shared)
            t0 = time.monotonic()
            try:
                fn(env, ck)
            except HarnessError as e:
                ck.fail(f"harness: {e}")
            except Exception:
                ck.fail("harness: " + traceback.format_exc())
            finally:
                env.close()
            ck.set("scenario_s", round(time.monotonic() - t0, 1))
            report(ck)
            if ck.violations:
                failed += 1
            else:
                passed += 1
    finally:
        if shared.get("cluster"):
            shared["cluster"].remove()
    print(f"faults: {passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def report(ck):
    print(ck.figures_line(), flush=True)
    for v in ck.violations:
        print(f"  violation: {v}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
