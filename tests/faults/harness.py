"""Shared pieces of the fault and load tests of `wordtally serve`.

Everything here talks to real things: the built binary as a child process,
its HTTP listeners over loopback sockets, and PostgreSQL through the psql
client. Every wait is bounded by a deadline, so a hung server fails a check
instead of hanging the run.

Pieces:
  Checker      collects violations of one scenario and its figures line
  Server       one `wordtally serve` child process: start, signal, wait
  Client       a keep-alive HTTP/1.1 client for the task API (http.client)
  Schema       a fresh PostgreSQL schema and a DSN whose search_path is it
  RowPin       a psql session that row-locks RUNNING rows, so that their
               tasks stay RUNNING (a worker between claim and finish)
  TableLock    a psql session that holds the task table locked
  Cluster      a private throwaway PostgreSQL (scripts/testdb) that a
               scenario may stop and start, or freeze and thaw
  TextMaker    texts with unicode separators and their expected counts
  Audit        triggers that record every change of the task tables, with
               the writer's application_name, for checks after the fact
  Nginx        nginx in front of several servers (one upstream), on a free
               loopback port, with its files in a temporary directory
"""

import http.client
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTDB = os.path.join(SOURCE_DIR, "scripts", "testdb")

TERMINAL = ("SUCCEEDED", "FAILED", "CANCELED")
OPEN = ("QUEUED", "RUNNING")
ABANDONED_REASON = "process exited before worker completion"

# The serve runner shuts its servers down under this deadline after a stop
# signal. The margin covers the work that takes processor time rather than a
# deadline (closing the service, ending threads, process exit), under
# sanitizers on a machine loaded with other work: only a shutdown that hangs
# goes past it.
SHUTDOWN_DEADLINE = 5.0
SHUTDOWN_MARGIN = 10.0

# The bound of every wait for something the scenario holds or that only a
# fault can keep from happening (an answer, a task reaching its end, a
# descriptor closing, a row appearing): far beyond what it takes on a busy
# machine, so that only a hang reaches it. Waits end as soon as what they
# wait for is there.
HANG_GUARD = 60.0


class HarnessError(Exception):
    """The test itself could not go on (not a finding about the product)."""


# ---------------------------------------------------------------------------
# Violations and figures.

class Checker:
    """Violations of one scenario, and the figures it reports."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.violations = []
        self.figures = {}
        self._mu = threading.Lock()

    def check(self, cond, message):
        if not cond:
            with self._mu:
                self.violations.append(message)
        return cond

    def fail(self, message):
        self.check(False, message)

    def add(self, key, n=1):
        with self._mu:
            self.figures[key] = self.figures.get(key, 0) + n

    def set(self, key, value):
        with self._mu:
            self.figures[key] = value

    def figures_line(self):
        parts = []
        for k, v in self.figures.items():
            if isinstance(v, float):
                v = f"{v:.3f}".rstrip("0").rstrip(".") if v != int(v) else str(int(v))
            parts.append(f"{k}={v}")
        parts.append(f"violations={len(self.violations)}")
        return f"figures {self.scenario}: " + " ".join(parts)


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


def raise_nofile(want):
    """Raises this process's soft descriptor limit to want (or the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft == resource.RLIM_INFINITY or soft >= target:
        return soft
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


def free_port():
    """A loopback port free at the moment (for a process that must be told
    its port before it starts)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# The server process.

class Server:
    """One `wordtally serve` child on loopback, with its two ports.

    Its standard error goes to a file, read back by stderr_text(). The
    process is never left behind: stop() ends it by its own pid.
    """

    def __init__(self, binary, args=(), nofile=None, start_timeout=HANG_GUARD, listen="127.0.0.1:0"):
        self.binary = binary
        self.args = list(args)
        self._err = tempfile.TemporaryFile()
        cmd = [binary, "serve", "--listen", listen, "--admin", "127.0.0.1:0"] + self.args

        def preexec():
            if nofile:
                soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                target = nofile if hard == resource.RLIM_INFINITY else min(nofile, hard)
                if soft != resource.RLIM_INFINITY and soft < target:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))

        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._err,
                                     preexec_fn=preexec, close_fds=True)
        self.signaled_at = None
        self.exited_at = None
        line = self._read_line(start_timeout)
        m = re.fullmatch(r"http=127\.0\.0\.1:(\d+) admin=127\.0\.0\.1:(\d+)\n", line or "")
        if not m:
            self.stop()
            raise HarnessError(f"serve did not start: stdout {line!r}, status {self.proc.returncode}, "
                               f"stderr {self.stderr_text()!r}")
        self.port = int(m.group(1))
        self.admin_port = int(m.group(2))

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return buf.decode(errors="replace") or None
            buf += chunk
        return buf.decode(errors="replace")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        self.signaled_at = time.monotonic()
        self.proc.send_signal(sig)

    def wait(self, timeout):
        """The exit status, or None when still running after timeout seconds."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if self.exited_at is None:
            self.exited_at = time.monotonic()
        return status

    def stop_by_signal(self, sig=signal.SIGTERM, limit=SHUTDOWN_DEADLINE + SHUTDOWN_MARGIN):
        """Sends sig and waits for the exit, up to 10 s past limit; (status or
        None, seconds taken)."""
        self.send_signal(sig)
        status = self.wait(limit + 10)
        end = self.exited_at if self.exited_at is not None else time.monotonic()
        return status, end - self.signaled_at

    def stop(self):
        """Ends the process if it still runs (SIGKILL) and reaps it."""
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        if self.proc.stdout:
            self.proc.stdout.close()

    def fd_count(self):
        """Descriptors the process has open (from /proc)."""
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return -1

    def steady_fd_count(self, steady=0.3, timeout=3.0):
        """The descriptor count once it has not changed for steady seconds."""
        deadline = time.monotonic() + timeout
        n, since = self.fd_count(), time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - since < steady:
            time.sleep(0.05)  # the server's own sockets: nothing to wait on but time
            m = self.fd_count()
            if m != n:
                n, since = m, time.monotonic()
        return n

    def settle_fds(self, at_most, deadline):
        """Polls the descriptor count until it is at most at_most or the
        deadline passes (closed connections linger briefly); gives the last."""
        n = self.fd_count()
        while n > at_most and time.monotonic() < deadline:
            time.sleep(0.05)  # the server's own sockets: nothing to wait on but time
            n = self.fd_count()
        return n

    def stderr_text(self):
        self._err.seek(0)
        return self._err.read().decode(errors="replace")

    def client(self, timeout=HANG_GUARD):
        return Client(self.port, timeout)


# ---------------------------------------------------------------------------
# HTTP.

class Reply:
    """One answer: status and parsed JSON, or the transport failure."""

    __slots__ = ("status", "doc", "body", "error", "latency", "t0")

    def __init__(self, status=None, doc=None, body=b"", error=None, latency=0.0, t0=0.0):
        self.status = status
        self.doc = doc
        self.body = body
        self.error = error
        self.latency = latency
        self.t0 = t0

    @property
    def message(self):
        return self.doc.get("error") if isinstance(self.doc, dict) else None

    def describe(self):
        if self.error:
            return f"transport error {self.error}"
        return f"{self.status} {self.body[:200]!r}"


class Client:
    """A keep-alive HTTP/1.1 client of the task API. One thread at a time.

    A transport failure closes the connection; the next call reconnects.
    """

    def __init__(self, port, timeout=HANG_GUARD):
        self.port = port
        self.timeout = timeout
        self.conn = None

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None):
        t0 = time.monotonic()
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            self.conn.request(method, path, body=body, headers=headers or {})
            resp = self.conn.getresponse()
            data = resp.read()
            if resp.will_close:
                self.close()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return Reply(error=type(e).__name__ + (f": {e}" if str(e) else ""), latency=time.monotonic() - t0,
                         t0=t0)
        doc = None
        if resp.getheader("Content-Type", "") == "application/json":
            try:
                doc = json.loads(data)
            except ValueError:
                doc = None
        return Reply(resp.status, doc, data, None, time.monotonic() - t0, t0)

    def create(self, text):
        body = json.dumps({"text": text}, ensure_ascii=False).encode()
        return self.request("POST", "/tasks", body, {"Content-Type": "application/json"})

    def lookup(self, task_id):
        return self.request("GET", "/tasks/" + task_id)

    def cancel(self, task_id):
        return self.request("POST", f"/tasks/{task_id}/cancel")

    def health(self):
        return self.request("GET", "/health")


def admin_health(port, timeout=HANG_GUARD):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", "/debug/health")
        r = c.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode()
    finally:
        c.close()


def task_number(task_id):
    m = re.fullmatch(r"task\[(0|[1-9][0-9]*)\]", task_id or "")
    return int(m.group(1)) if m else None


def wait_terminal(port, ids, deadline, on_doc=None):
    """Polls GET /tasks/{id} until every id is terminal or the deadline passes.

    on_doc(id, doc) sees each terminal document. Gives the ids still open
    (or unreadable) at the end, with the last answer of each.
    """
    client = Client(port)
    pending = {i: None for i in ids}
    pause = 0.01
    try:
        while pending:
            for i in list(pending):
                r = client.lookup(i)
                if r.status == 200 and isinstance(r.doc, dict) and r.doc.get("status") in TERMINAL:
                    del pending[i]
                    if on_doc:
                        on_doc(i, r.doc)
                else:
                    pending[i] = r
            if not pending or time.monotonic() >= deadline:
                break
            # An external process is observed here: nothing to wait on but time.
            time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
            pause = min(pause * 2, 0.2)
    finally:
        client.close()
    return pending


# ---------------------------------------------------------------------------
# Texts and their counts.

# Separators: the ASCII ones and Unicode White_Space code points from 128 up.
SEPARATORS = [" ", " ", " ", "\t", "\n", "\r\n", "\u00a0", "\u2003", "\u3000", "\u0085", "\u2028", "\u205f"]
WORDS = ["alpha", "beta", "naïve", "日本語", "ü", "Ωμέγα", "x", "🙂ok", "a\u200bb", "tab-less", "\u00e9t\u00e9"]


class TextMaker:
    """Random texts with known counts: (text, words, bytes, runes)."""

    def __init__(self, seed, max_words):
        self.rng = random.Random(seed)
        self.max_words = max_words

    def make(self, words=None):
        n = words if words is not None else self.rng.randint(1, self.max_words)
        parts = []
        if self.rng.random() < 0.3:
            parts.append(self.rng.choice(SEPARATORS))
        for i in range(n):
            if i:
                parts.append(self.rng.choice(SEPARATORS) * self.rng.randint(1, 2))
            parts.append(self.rng.choice(WORDS))
        if self.rng.random() < 0.3:
            parts.append(self.rng.choice(SEPARATORS))
        text = "".join(parts)
        return text, n, len(text.encode()), len(text)


# ---------------------------------------------------------------------------
# PostgreSQL through psql.

def psql_binary():
    for p in ("/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql"):
        if os.access(p, os.X_OK):
            return p
    found = subprocess.run(["sh", "-c", "command -v psql"], capture_output=True, text=True).stdout.strip()
    if found:
        return found
    raise HarnessError("psql not found: install the postgresql-client package (./scripts/setup)")


def with_dsn_param(dsn, key, value):
    """The connection string with one more parameter (URI or key=value form)."""
    if dsn.startswith("postgresql://") or dsn.startswith("postgres://"):
        sep = "&" if "?" in dsn else "?"
        return dsn + sep + key + "=" + urllib.parse.quote(value, safe="-_.")
    quoted = value.replace("\\", "\\\\").replace("'", "\\'")
    return f"{dsn} {key}='{quoted}'"


def psql(dsn, sql, timeout=HANG_GUARD):
    """Runs sql; gives the rows as lists of strings. Fails loudly."""
    # Records end in NUL bytes, which no text value can hold; fields are
    # separated by U+001F, which the tests' texts never hold.
    cmd = [psql_binary(), "-X", "-q", "-A", "-t", "-F", "\x1f", "-0", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql]
    p = subprocess.run(cmd, capture_output=True, timeout=timeout, env=dict(os.environ, PGCONNECT_TIMEOUT="10"))
    if p.returncode != 0:
        raise HarnessError(f"psql failed ({p.returncode}) on {sql!r}: {p.stderr.decode(errors='replace').strip()}")
    # Decoded by hand: text mode would turn the texts' CR LF into LF.
    out = p.stdout.decode("utf-8", errors="surrogateescape")
    return [rec.split("\x1f") for rec in out.split("\0") if rec and rec != "\n"]


class Schema:
    """A fresh schema on the test database; dsn has search_path set to it."""

    def __init__(self, admin_dsn, tag):
        self.admin_dsn = admin_dsn
        self.name = f"faults_{os.getpid()}_{re.sub(r'[^a-z0-9]', '_', tag)}_{random.randrange(1 << 30)}"
        psql(admin_dsn, f"CREATE SCHEMA {self.name}")
        self.dsn = with_dsn_param(admin_dsn, "options", f"-csearch_path={self.name}")

    def rows(self):
        """{id: row dict} of lex_tasks in this schema."""
        out = {}
        for r in psql(self.dsn, "SELECT id, status, cancel_requested, words, bytes, runes, failure_reason, "
                                "input_text FROM lex_tasks"):
            out[r[0]] = {"status": r[1], "cancel_requested": r[2] == "t", "words": int(r[3]),
                         "bytes": int(r[4]), "runes": int(r[5]), "failure_reason": r[6], "input_text": r[7]}
        return out

    def drop(self):
        try:
            psql(self.admin_dsn, f"DROP SCHEMA IF EXISTS {self.name} CASCADE")
        except (HarnessError, subprocess.TimeoutExpired):
            pass


class PsqlSession:
    """One psql session kept open, so that what it locks stays locked until
    release() (or the session's end)."""

    MARK = "__faults_end__"

    def __init__(self, dsn):
        self.proc = subprocess.Popen([psql_binary(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", dsn],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._buf = b""
        # Connected once this returns: a session made just before the
        # database is frozen or stopped already has its backend.
        self._run("SELECT 1;")

    def _run(self, sql, timeout=HANG_GUARD):
        if not sql.rstrip().endswith(";"):
            sql += ";"  # else psql keeps it in its buffer, unsent, past the \echo
        self.proc.stdin.write((sql + f"\n\\echo {self.MARK}\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while (self.MARK + "\n").encode() not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise HarnessError(f"psql did not answer {sql!r}")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise HarnessError(f"psql ended on {sql!r}")
            self._buf += chunk
        out, _, self._buf = self._buf.partition((self.MARK + "\n").encode())
        return [line for line in out.decode().split("\n") if line]

    def query(self, sql, timeout=HANG_GUARD):
        """Runs sql in this session; gives its rows as lists of strings."""
        return [line.split("|") for line in self._run(sql, timeout)]

    def release(self):
        try:
            self.proc.stdin.write(b"ROLLBACK;\n\\q\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class RowPin(PsqlSession):
    """A psql session that row-locks the RUNNING rows it finds (SKIP LOCKED),
    so that their workers' finishing update waits: those tasks stay RUNNING
    until the lock is released or the process dies. Locks are only ever
    taken on rows between their claim and their finish."""

    def try_pin(self):
        """Locks the RUNNING rows not being finished; gives their ids, or []
        (and holds nothing) when there were none."""
        ids = self._run("BEGIN;\nSELECT id FROM lex_tasks WHERE status = 'RUNNING' FOR UPDATE SKIP LOCKED;")
        if not ids:
            self._run("ROLLBACK;")
        return ids


class TableLock(PsqlSession):
    """A psql session that holds lex_tasks locked in ACCESS EXCLUSIVE mode:
    every statement on the table waits until release()."""

    def __init__(self, dsn):
        super().__init__(dsn)
        self._run("BEGIN;\nLOCK TABLE lex_tasks IN ACCESS EXCLUSIVE MODE;")


class Cluster:
    """A private throwaway PostgreSQL that this process may stop and start.

    Made with scripts/testdb, so stopping it disturbs no other test.
    """

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wordtally-faults-pg.")
        out = self._testdb("start")
        m = re.search(r"export WORDTALLY_TEST_DSN='([^']*)'", out)
        if not m:
            self.remove()
            raise HarnessError(f"testdb start printed no DSN: {out!r}")
        self.dsn = m.group(1)

    def _testdb(self, cmd):
        p = subprocess.run([TESTDB, cmd, self.dir], capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise HarnessError(f"testdb {cmd} failed: {p.stderr.strip()}")
        return p.stdout

    def _pids(self):
        """The postmaster and its children."""
        try:
            with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
                root = int(f.readline())
        except (OSError, ValueError):
            return []
        return [root] + child_pids(root)

    def freeze(self):
        """Stops every process of the server (SIGSTOP): connections stay open
        and accepted, but nothing answers, like a hung host."""
        self._frozen = self._pids()
        for pid in self._frozen:
            os.kill(pid, signal.SIGSTOP)

    def thaw_backends(self):
        """Wakes every frozen process but the postmaster: the backends run
        what their clients sent, while the connections and cancel requests
        that queued up at the postmaster still wait."""
        for pid in getattr(self, "_frozen", [])[1:]:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass

    def backends_settled(self):
        """Whether every process that thaw_backends() woke has run until it
        waits again (for its client, a lock) or has exited: none is stopped
        or runnable any more."""
        for pid in getattr(self, "_frozen", [])[1:]:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue  # gone
            if stat[stat.rindex(")") + 2] in "RTtD":
                return False
        return True

    def thaw(self):
        """Wakes the server (whatever is still frozen of it)."""
        frozen, self._frozen = getattr(self, "_frozen", []), []
        for pid in reversed(frozen):
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass

    def restart_server(self):
        self._testdb("restart")

    def stop_server(self):
        self._testdb("stopserver")

    def start_server(self):
        self._testdb("startserver")

    def remove(self):
        self.thaw()
        try:
            self._testdb("stop")
        except (HarnessError, subprocess.TimeoutExpired):
            pass


def child_pids(parent):
    """The pids of parent's children (from /proc)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == parent:
            pids.append(int(entry))
    return pids


class Change:
    """One change of a row as Audit recorded it: seq (the order of the
    changes of one row), table, op ("INSERT", "UPDATE", "DELETE"), the
    writer's application_name, the database's clock at the change (epoch
    seconds), and the row before and after (dicts without input_text; None
    before an insert and after a delete)."""

    __slots__ = ("seq", "table", "op", "app", "at", "old", "new")

    def __init__(self, seq, table, op, app, at, old, new):
        self.seq, self.table, self.op, self.app, self.at, self.old, self.new = seq, table, op, app, at, old, new

    @property
    def row(self):
        """The row's key: a task's or a registration's id, a counter's name."""
        r = self.new if self.new is not None else self.old
        return r.get("id", r.get("name"))

    def describe(self, t0=0.0):
        def brief(r):
            if r is None:
                return "-"
            return "/".join(str(r.get(k)) for k in ("status", "owner", "last_number", "lease_end") if k in r)
        return (f"{self.op} {self.table} {self.row} by {self.app} at +{self.at - t0:.3f}s: "
                f"{brief(self.old)} -> {brief(self.new)}")


class Audit:
    """Triggers that record every change of the task tables of a schema
    (lex_tasks, lex_task_owners, lex_task_numbers; AFTER INSERT, UPDATE or
    DELETE, per row) into its table faults_audit, with the writer's
    application_name and the database's clock. A change rolled back leaves
    no record. Installed once the tables exist; earlier changes are not
    recorded. Changes of one row are recorded in the order they were made
    (the second waits for the first's row lock, so its seq is larger)."""

    TABLES = ("lex_tasks", "lex_task_owners", "lex_task_numbers")

    def __init__(self, schema):
        self.schema = schema
        n = schema.name
        sql = (f"CREATE TABLE {n}.faults_audit (seq bigserial PRIMARY KEY, tbl text NOT NULL, op text NOT NULL, "
               f"old_row jsonb, new_row jsonb, app text NOT NULL, at timestamptz NOT NULL);\n"
               f"CREATE FUNCTION {n}.faults_audit_row() RETURNS trigger LANGUAGE plpgsql AS $$\n"
               f"BEGIN\n"
               f"  INSERT INTO {n}.faults_audit (tbl, op, old_row, new_row, app, at) VALUES (TG_TABLE_NAME, TG_OP,\n"
               f"    CASE WHEN TG_OP <> 'INSERT' THEN to_jsonb(OLD) - 'input_text' END,\n"
               f"    CASE WHEN TG_OP <> 'DELETE' THEN to_jsonb(NEW) - 'input_text' END,\n"
               f"    current_setting('application_name'), clock_timestamp());\n"
               f"  RETURN NULL;\n"
               f"END $$;\n")
        for t in self.TABLES:
            sql += (f"CREATE TRIGGER faults_audit AFTER INSERT OR UPDATE OR DELETE ON {n}.{t} "
                    f"FOR EACH ROW EXECUTE FUNCTION {n}.faults_audit_row();\n")
        psql(schema.dsn, sql)

    def changes(self):
        """Every change recorded so far, by seq."""
        out = []
        for r in psql(self.schema.dsn, "SELECT seq, tbl, op, app, extract(epoch FROM at), "
                                       "coalesce(old_row::text, ''), coalesce(new_row::text, '') "
                                       "FROM faults_audit ORDER BY seq"):
            out.append(Change(int(r[0]), r[1], r[2], r[3], float(r[4]), json.loads(r[5]) if r[5] else None,
                              json.loads(r[6]) if r[6] else None))
        return out


def nginx_binary():
    found = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
    if not found:
        raise HarnessError("nginx not found: install the nginx package (./scripts/setup)")
    return found


class Nginx:
    """nginx on a free loopback port in front of servers on the given
    loopback ports: one upstream, round robin, connections to it kept alive.

    A server that refuses or drops a connection, or does not answer within
    READ_TIMEOUT, is left out for a second, then tried again. Servers on the
    ports of later (that start later) are never left out, so that they get
    requests as soon as they listen: until then each try costs a refused
    connection. nginx passes a request on to the next server when its
    connection failed before the request was sent, and never sends a POST
    again once a server got it (a create is never made twice by the proxy):
    that request is answered 502 (504 when it timed out). Its files live in
    a temporary directory; stop() ends it by its pid."""

    READ_TIMEOUT = 3

    def __init__(self, ports, later=()):
        self.dir = tempfile.mkdtemp(prefix="wordtally-faults-nginx.")
        os.chmod(self.dir, 0o755)  # its workers may run as another user
        self.proc = None
        for _ in range(3):  # the free port may be taken before nginx binds it
            self.port = free_port()
            self._configure(ports, later)
            self.proc = subprocess.Popen([nginx_binary(), "-p", self.dir, "-e", self._log, "-c",
                                          os.path.join(self.dir, "nginx.conf")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if self._listening():
                return
            if "in use" not in self.errors():
                break
        self.stop()
        raise HarnessError(f"nginx did not start: {self.errors()[-1000:]!r}")

    @property
    def _log(self):
        return os.path.join(self.dir, "error.log")

    def _configure(self, ports, later):
        d = self.dir
        servers = "".join(f"    server 127.0.0.1:{p} max_fails=1 fail_timeout=1s;\n" for p in ports)
        servers += "".join(f"    server 127.0.0.1:{p} max_fails=0;\n" for p in later)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {self._log} warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/client_body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  upstream wordtally {{
{servers}    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{self.port};
    client_max_body_size 128k;
    client_body_buffer_size 128k;
    location / {{
      proxy_pass http://wordtally;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_redirect off;
      proxy_connect_timeout {self.READ_TIMEOUT}s;
      proxy_send_timeout {self.READ_TIMEOUT}s;
      proxy_read_timeout {self.READ_TIMEOUT}s;
    }}
  }}
}}
""")

    def _listening(self):
        """Waits until nginx accepts on its port (True) or has exited."""
        deadline = time.monotonic() + HANG_GUARD
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)  # nginx says nothing when it is ready: nothing to wait on but time
        return False

    def errors(self):
        try:
            with open(self._log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Ends nginx (SIGTERM: the master ends its workers), or kills the
        master and its workers when it does not end."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                for pid in child_pids(self.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Raw sockets.

def connect(port, timeout=HANG_GUARD):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_close(sock, deadline, limit=4 << 20):
    """Reads until EOF, reset or the deadline; (bytes, how) with how one of
    "eof", "reset", "timeout", "limit"."""
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return bytes(data), "timeout"
        except OSError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "eof"
        data += chunk
        if len(data) > limit:
            return bytes(data), "limit"


def read_one_response(sock, deadline):
    """Reads one HTTP response with a Content-Length body; gives
    (status or None, head bytes, body bytes)."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, bytes(data), b""
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except OSError:
            return None, bytes(data), b""
        if not chunk:
            return None, bytes(data), b""
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", head)
    if not m:
        return None, head, rest
    cl = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    need = int(cl.group(1)) if cl else 0
    body = bytearray(rest)
    while len(body) < need:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        body += chunk
    return int(m.group(1)), head, bytes(body[:need])
