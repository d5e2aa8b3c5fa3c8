#!/usr/bin/env python3
"""Checks what README.md and docs/*.md show against the built binary.

  tests/docs/docs_check.py --binary BUILD/wordtally [--build-type TYPE] [DOC...]

Two tables of README.md:
  - the serve options with their defaults ("| Option | Default |") are the
    options `wordtally serve -h` lists, with the defaults it states (a cell
    that is no code span, "none" or "off", for an option without one);
  - the task API's routes ("| Request | Answers |"): each GET and POST
    operation of docs/openapi.yaml has its row, whose bold statuses, with the
    400 every route gives to a request the HTTP layer refuses, are the
    operation's statuses there (the openapi test checks those against
    running servers).

Every shell session of README.md and docs/*.md (or of the DOCs named), run
against the binary. A session is a ```console block: lines "$ command", each
followed by the output the document shows for it. Each document runs in one bash, in a
scratch directory of its own, with the documents' sessions in the order they
stand, as a reader who types them would see them. A command's standard
output and standard error (one stream, as a terminal shows them) must match
what the document shows, line for line; only what changes from run to run is
matched by a pattern:

  - ports: a `serve` line "http=127.0.0.1:P admin=127.0.0.1:Q" in the
    document stands for the ports serve printed, and those ports in later
    commands and outputs are the real ones; a port given to --listen or
    --admin is replaced by a free one; 5432 is the port of the PostgreSQL
    below;
  - paths: /etc/wordtally/ is a directory in the scratch directory (made
    with mode 0700), /usr/bin/wordtally the binary under test (`wordtally`
    on PATH is it too);
  - an HTTP "Date:" line, "threads: N" and thread ids, the addresses and
    offsets in thread stacks, a stack frame outside the binary (the C
    library names its frames by its own symbols, with file:line only where
    its debug information is installed), the figures of a jeprof table row
    (its function compared as shown) and its "Total:" line;
  - a line "..." stands for any number of lines.

How a session is run:

  - `wordtally serve ...` (with or without &) whose output is its address
    line is started in the background of the document's bash, after the
    serve the document started before has been stopped (SIGTERM; it must exit
    with status 0); the document's last serve is stopped the same way at its
    end. `$!` is its pid. Any other `wordtally serve` also stops the
    previous one first, and runs to its end.
  - While a serve runs, each command waits until the service is idle: every
    task it accepted has ended and no worker is busy (its /metrics), so that a
    lookup shows a task's end whatever the machine's load.
  - `cat FILE` of a file that no command made shows the file the reader is
    meant to write: the file is written with what the document shows.
  - A document that mentions port 5432 gets a private PostgreSQL (made with
    scripts/testdb) on which the role `wordtally` logs in with the SCRAM
    password `s3cret` into the database `wordtally`; every other role is
    trusted, as in the test cluster.

The build type matters for the names in thread stacks and heap profiles:
they are compared in the Release build, which is what the package ships; in
other builds (optimised otherwise, with debug information) the frames and
profile rows of the binary are matched by their shape only.

Prints each check's result; on a difference, the expected and the real
output. Exits 1 if any check failed. Needs bash, curl, ps
(procps), jeprof (libjemalloc-dev) and the PostgreSQL server binaries
(scripts/setup installs them).
"""
import argparse
import difflib
import glob
import http.client
import os
import re
import secrets
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import yaml

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TESTDB = os.path.join(SOURCE_DIR, "scripts", "testdb")

# Bounds every wait; only a hang reaches it. A command may be a loop of a
# few hundred requests on a loaded machine, hence the generous bound.
HANG_GUARD_S = 300

PG_DOC_PORT = 5432
PG_ROLE, PG_PASSWORD, PG_DATABASE = "wordtally", "s3cret", "wordtally"

ADDRESS_LINE = re.compile(r"^http=127\.0\.0\.1:(\d+) admin=127\.0\.0\.1:(\d+)$")
SERVE_COMMAND = re.compile(r"^(?:\w+=\S*\s+)*wordtally\s+serve\b")
LISTEN_OPTION = re.compile(r"(--?(?:listen|admin)[ =]127\.0\.0\.1:)([1-9][0-9]*)")
CAT_COMMAND = re.compile(r"^cat (\S+)$")

HTTP_DATE = r"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
FRAME = re.compile(r"^  #(\d+) 0x[0-9a-f]+ (.*)$")
PROFILE_ROW = re.compile(r"^ *[0-9.]+ +[0-9.]+% +[0-9.]+% +[0-9.]+ +[0-9.]+% (.*)$")
PROFILE_FIGURES = r" *[0-9.]+ +[0-9.]+% +[0-9.]+% +[0-9.]+ +[0-9.]+% "


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Sessions as the documents write them.

class Command:
    def __init__(self, doc, line, text):
        self.doc, self.line, self.text = doc, line, text
        self.expected = []  # the lines the document shows

    def where(self):
        return f"{os.path.relpath(self.doc, SOURCE_DIR)}:{self.line}"


def sessions(path):
    """The commands of every console block of the document, in order."""
    commands = []
    inside = started = False
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not inside:
                inside, started = line == "```console", False
            elif line.startswith("```"):
                inside = False
            elif line.startswith("$ "):
                commands.append(Command(path, n, line[2:]))
                started = True
            elif not started:
                raise Failure(f"{os.path.relpath(path, SOURCE_DIR)}:{n}: a console block starts with a command")
            else:
                commands[-1].expected.append(line)
    return commands


# ---------------------------------------------------------------------------
# What may change from run to run.

def line_pattern(line, loose_binary):
    """A regular expression for one line the document shows."""
    if re.fullmatch(r"Date: .* GMT", line):
        return HTTP_DATE
    if re.fullmatch(r"threads: \d+", line):
        return r"threads: \d+"
    m = re.fullmatch(r"thread \d+ (\[.*)", line)
    if m:
        return r"thread \d+ " + re.escape(m[1])
    m = FRAME.match(line)
    if m:
        head = rf"  #{m[1]} 0x[0-9a-f]+ "
        if not m[2].endswith("(wordtally)") or loose_binary:
            return head + ".*"
        return head + re.sub(r"\\\+0x[0-9a-f]+", r"\\+0x[0-9a-f]+", re.escape(m[2]))
    m = PROFILE_ROW.match(line)
    if m:
        return PROFILE_FIGURES + (".*" if loose_binary else re.escape(m[1]))
    if re.fullmatch(r"Total: [0-9.]+ (MB|B)", line):
        return r"Total: [0-9.]+ (MB|B)"
    return re.escape(line)


def block_pattern(lines, loose_binary):
    parts = []
    for line in lines:
        parts.append(r"(?:.*\n)*?" if line == "..." else line_pattern(line, loose_binary) + r"\n")
    return re.compile("".join(parts))


# ---------------------------------------------------------------------------
# The private PostgreSQL of the documents that need one.

class Database:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wordtally-docs-pg.")
        os.chmod(self.dir, 0o755)
        out = self._testdb("start")
        m = re.search(r"WORDTALLY_TEST_DSN='postgresql://postgres@127\.0\.0\.1:(\d+)/", out)
        if not m:
            raise Failure(f"testdb start printed no DSN: {out!r}")
        self.port = int(m[1])
        # The role of the documents asks for its SCRAM password; everyone
        # else is trusted as in every test cluster.
        hba = os.path.join(self.dir, "data", "pg_hba.conf")
        with open(hba, "w") as f:
            f.write("local all all trust\n"
                    f"host all {PG_ROLE} 127.0.0.1/32 scram-sha-256\n"
                    "host all all 127.0.0.1/32 trust\n")
        self.psql("postgres", "SELECT pg_reload_conf()")
        self.psql("postgres", f"CREATE ROLE {PG_ROLE} LOGIN PASSWORD '{PG_PASSWORD}'")
        self.psql("postgres", f"CREATE DATABASE {PG_DATABASE} OWNER {PG_ROLE}")
        # The new rule holds once the reload has been read: a connection
        # without a password must be refused.
        deadline = time.monotonic() + HANG_GUARD_S
        while self.trusts_role():
            if time.monotonic() > deadline:
                raise Failure("the cluster does not ask the role for its password")
            time.sleep(0.05)

    def _testdb(self, cmd):
        p = subprocess.run([TESTDB, cmd, self.dir], capture_output=True, text=True, timeout=HANG_GUARD_S)
        if p.returncode != 0:
            raise Failure(f"testdb {cmd} failed: {p.stderr.strip()}")
        return p.stdout

    def psql(self, dbname, sql):
        p = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.port),
                            "-U", "postgres", "-d", dbname, "-c", sql],
                           capture_output=True, text=True, timeout=HANG_GUARD_S)
        if p.returncode != 0:
            raise Failure(f"psql {sql!r}: {p.stderr.strip()}")

    def trusts_role(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        p = subprocess.run(["psql", "-X", "-w", "-h", "127.0.0.1", "-p", str(self.port), "-U", PG_ROLE,
                            "-d", PG_DATABASE, "-c", "SELECT 1"],
                           capture_output=True, text=True, env=env, timeout=HANG_GUARD_S)
        return p.returncode == 0

    def stop(self):
        self._testdb("stop")


# ---------------------------------------------------------------------------
# One document's shell.

class Shell:
    """A bash that runs one command at a time and gives its output."""

    def __init__(self, cwd, env):
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.buf = b""

    def run(self, text, background=False):
        """Runs text; gives (output, status, pid of the last background job)."""
        token = secrets.token_hex(8)
        marker = f"__docs_check_{token}"
        amp = " &" if background and not text.rstrip().endswith("&") else ""
        script = (f"{{ {text}{amp}\n}} </dev/null\n"
                  f"printf '\\n%s %s %s\\n' {marker} \"$?\" \"$!\"\n")
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()
        pattern = re.compile(rb"\n" + marker.encode() + rb" (\d+) (\d*)\n")
        deadline = time.monotonic() + HANG_GUARD_S
        while True:
            m = pattern.search(self.buf)
            if m:
                out, self.buf = self.buf[:m.start()], self.buf[m.end():]
                return out.decode("utf-8", "replace"), int(m[1]), int(m[2]) if m[2] else None
            self.read_more(deadline, f"the command did not end: {text}")

    def read_more(self, deadline, what):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
        if not ready:
            raise Failure(what)
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            raise Failure(f"the shell ended: {what}")
        self.buf += chunk

    def take_lines(self, n, deadline, alive, what):
        """The next n lines the shell's jobs write, while alive() holds."""
        while self.buf.count(b"\n") < n:
            if not alive():
                raise Failure(f"{what}; it wrote {self.buf.decode(errors='replace')!r}")
            if time.monotonic() > deadline:
                raise Failure(what)
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise Failure(f"the shell ended: {what}")
                self.buf += chunk
        lines = self.buf.split(b"\n")
        self.buf = b"\n".join(lines[n:])
        return [line.decode("utf-8", "replace") for line in lines[:n]]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=HANG_GUARD_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()


def running(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Serve:
    def __init__(self, pid, admin_port, where):
        self.pid, self.admin_port, self.where = pid, admin_port, where


class Document:
    def __init__(self, path, binary, loose_binary):
        self.path, self.binary, self.loose_binary = path, binary, loose_binary
        self.commands = sessions(path)
        self.failures = []
        self.ports = {}  # port shown -> real port
        self.serve = None
        self.db = None
        self.shell = None
        self.scratch = None

    def to_real(self, text):
        """text with the paths and ports the document shows replaced by the real ones."""
        for shown, real in (("/etc/wordtally", os.path.join(self.scratch, "etc", "wordtally")),
                            ("/usr/bin/wordtally", self.binary)):
            text = text.replace(shown, real)
        if self.ports:
            text = re.sub(r"(?<![0-9])([0-9]{2,5})(?![0-9])",
                          lambda m: str(self.ports.get(int(m[1]), m[1])), text)
        return text

    def run(self):
        needs_db = any(str(PG_DOC_PORT) in c.text + "\n".join(c.expected) for c in self.commands)
        self.scratch = tempfile.mkdtemp(prefix="wordtally-docs.")
        try:
            for d in ("bin", "home", "work"):
                os.mkdir(os.path.join(self.scratch, d))
            os.makedirs(os.path.join(self.scratch, "etc", "wordtally"), mode=0o700)
            os.symlink(self.binary, os.path.join(self.scratch, "bin", "wordtally"))
            if needs_db:
                self.db = Database()
                self.ports[PG_DOC_PORT] = self.db.port
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("PG", "WORDTALLY_", "MALLOC_CONF", "LC_", "BASH_ENV", "ENV", "PS_"))
                   and k not in ("COLUMNS", "LINES")}
            env.update(PATH=os.path.join(self.scratch, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
                       HOME=os.path.join(self.scratch, "home"), LC_ALL="C.UTF-8", TERM="dumb")
            self.shell = Shell(os.path.join(self.scratch, "work"), env)
            for c in self.commands:
                try:
                    self.run_command(c)
                except Failure as e:
                    self.failures.append(f"{c.where()}: $ {c.text}\n  {e}")
                    break  # what follows depends on this
            if self.serve:
                self.stop_serve()
        except Failure as e:
            self.failures.append(f"{os.path.relpath(self.path, SOURCE_DIR)}: {e}")
        finally:
            if self.shell:
                self.shell.close()
            if self.db:
                try:
                    self.db.stop()
                except Failure as e:
                    self.failures.append(str(e))
            shutil.rmtree(self.scratch, ignore_errors=True)
        return self.failures

    def run_command(self, c):
        text = c.text
        serve = SERVE_COMMAND.match(text)
        long_running = bool(serve and c.expected and ADDRESS_LINE.match(c.expected[0]))
        if serve:
            if self.serve:
                self.stop_serve()
            # Listeners the command names get free ports.
            for m in LISTEN_OPTION.finditer(text):
                self.ports[int(m[2])] = free_port()
        elif self.serve:
            self.wait_idle()
        real = self.to_real(text)
        cat = CAT_COMMAND.match(real)
        if cat and not os.path.exists(os.path.join(self.scratch, "work", cat[1])):
            with open(os.path.join(self.scratch, "work", cat[1]), "w") as f:
                f.write("".join(self.to_real(line) + "\n" for line in c.expected))

        out, _, pid = self.shell.run(real, background=long_running)
        if long_running:
            if out == "":  # serve has not written its line yet
                deadline = time.monotonic() + HANG_GUARD_S
                out = self.shell.take_lines(1, deadline, lambda: running(pid),
                                            "serve ended before it wrote its address line")[0] + "\n"
            shown, got = ADDRESS_LINE.match(c.expected[0]), ADDRESS_LINE.match(out.split("\n")[0])
            if not got:
                raise Failure(f"serve wrote {out!r} instead of its addresses")
            for i in (1, 2):
                self.ports[int(shown[i])] = int(got[i])
            self.serve = Serve(pid, int(got[2]), c.where())
        self.compare(c, out)

    def compare(self, c, out):
        got = out.replace("\r\n", "\n")
        if got and not got.endswith("\n"):
            got += "\n"
        want = [self.to_real(line) for line in c.expected]
        if not block_pattern(want, self.loose_binary).fullmatch(got):
            # A line that its pattern matches is shown as it came, so that
            # the difference shows only what does not match.
            lines = got.splitlines()
            shown = [lines[i] if i < len(lines) and w != "..." and
                     re.fullmatch(line_pattern(w, self.loose_binary), lines[i]) else w
                     for i, w in enumerate(want)]
            diff = "\n".join(difflib.unified_diff(shown, lines, "document (ports and paths as run)", "output",
                                                  lineterm=""))
            self.failures.append(f"{c.where()}: $ {c.text}\n{diff}")

    def wait_idle(self):
        """Waits until every task the running serve accepted has ended."""
        deadline = time.monotonic() + HANG_GUARD_S
        while True:
            if not running(self.serve.pid):
                raise Failure(f"the serve started at {self.serve.where} has ended")
            conn = http.client.HTTPConnection("127.0.0.1", self.serve.admin_port, timeout=HANG_GUARD_S)
            try:
                conn.request("GET", "/metrics")
                body = conn.getresponse().read().decode()
            except OSError as e:
                raise Failure(f"the metrics of the serve started at {self.serve.where}: {e}")
            finally:
                conn.close()
            values = {}
            for line in body.splitlines():
                m = re.match(r"^(wordtally_[a-z_]+)(?:\{[^}]*\})? (\S+)$", line)
                if m:
                    values[m[1]] = values.get(m[1], 0) + float(m[2])
            if (values.get("wordtally_tasks_created_total") == values.get("wordtally_tasks_finished_total") and
                    values.get("wordtally_workers_busy") == 0 and values.get("wordtally_task_queue_depth") == 0):
                return
            if time.monotonic() > deadline:
                raise Failure(f"the serve started at {self.serve.where} did not become idle: {values}")
            time.sleep(0.01)

    def stop_serve(self):
        """Stops the running serve as Ctrl-C or kill would; it must exit with status 0."""
        s, self.serve = self.serve, None
        out, _, _ = self.shell.run(f"kill -TERM {s.pid}; wait {s.pid}; echo \"serve ended with status $?\"")
        if out != "serve ended with status 0\n":
            self.failures.append(f"{s.where}: the serve started here, stopped with SIGTERM, wrote\n{out}")


# ---------------------------------------------------------------------------
# README's tables.

def table(doc, header):
    """The rows (lists of cells) of the table whose header row starts with header."""
    lines = doc.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith(header)]
    if len(starts) != 1:
        raise Failure(f"expected one table starting {header!r}, found {len(starts)}")
    rows = []
    for line in lines[starts[0] + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def serve_listing(binary):
    """{option: default or None} as `wordtally serve -h` lists them."""
    p = subprocess.run([binary, "serve", "-h"], capture_output=True, text=True, timeout=HANG_GUARD_S)
    if p.returncode != 2 or p.stdout != "" or not p.stderr.startswith("Usage of wordtally serve:\n"):
        raise Failure(f"serve -h: status {p.returncode}, {p.stderr[:200]!r}")
    options, name = {}, None
    for line in p.stderr.splitlines()[1:]:
        m = re.fullmatch(r"  -(\S+)(?: \w+)?", line)
        if m:
            name = options.setdefault(m[1], None) or m[1]
            continue
        m = re.search(r"\(default (.*)\)$", line)
        if m and name:
            options[name] = m[1].strip('"')
    return options


def check_tables(readme, binary):
    failures = []
    with open(readme, encoding="utf-8") as f:
        doc = f.read()
    where = os.path.relpath(readme, SOURCE_DIR)

    listing = serve_listing(binary)
    shown = {}
    for row in table(doc, "| Option | Default |"):
        m = re.fullmatch(r"`--([a-z-]+)`", row[0])
        if not m:
            raise Failure(f"{where}: the defaults table has a row for {row[0]}")
        code = re.fullmatch(r"`([^`]*)`", row[1])
        shown[m[1]] = code[1] if code else None
    for name in sorted(set(shown) | set(listing)):
        if name not in listing:
            failures.append(f"{where}: the serve defaults table has --{name}, which `wordtally serve -h` lacks")
        elif name not in shown:
            failures.append(f"{where}: the serve defaults table lacks --{name}")
        elif shown[name] != listing[name]:
            failures.append(f"{where}: the serve defaults table gives --{name} the default {shown[name]!r}, "
                            f"`wordtally serve -h` {listing[name]!r}")

    with open(os.path.join(SOURCE_DIR, "docs", "openapi.yaml"), encoding="utf-8") as f:
        api = yaml.safe_load(f)
    documented = {}
    for path, item in api["paths"].items():
        for method in ("get", "post"):
            if method in item:
                documented[f"{method.upper()} {path}"] = sorted(item[method]["responses"])
    routes = {}
    for row in table(doc, "| Request | Answers |"):
        m = re.match(r"`([A-Z]+ \S+)`", row[0])
        if not m:
            raise Failure(f"{where}: the routes table has a row for {row[0]}")
        routes[m[1]] = sorted(set(re.findall(r"\*\*(\d{3})\*\*", row[1])) | {"400"})
    for route in sorted(set(routes) | set(documented)):
        if routes.get(route) != documented.get(route):
            failures.append(f"{where}: the routes table gives {route} the statuses {routes.get(route)} (400 "
                            f"added), docs/openapi.yaml {documented.get(route)}")
    print(f"{where}: the serve defaults and the routes' statuses, "
          f"{'FAILED' if failures else 'as serve -h and docs/openapi.yaml give them'}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("docs", nargs="*")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    for tool in ("bash", "curl", "ps", "jeprof", "psql"):
        if not shutil.which(tool):
            print(f"docs_check: {tool} is missing; run scripts/setup", file=sys.stderr)
            return 1
    docs = args.docs or [os.path.join(SOURCE_DIR, "README.md")] + sorted(
        glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))
    loose_binary = args.build_type != "Release"
    failures = []
    readme = os.path.join(SOURCE_DIR, "README.md")
    if not args.docs or os.path.abspath(readme) in map(os.path.abspath, args.docs):
        try:
            failures += check_tables(readme, binary)
        except Failure as e:
            failures.append(str(e))
    if loose_binary:
        print(f"docs_check: a {args.build_type} build: the binary's stack frames and profile rows are "
              "matched by their shape only")
    for doc in docs:
        doc = os.path.abspath(doc)
        try:
            d = Document(doc, binary, loose_binary)
        except Failure as e:
            failures.append(str(e))
            continue
        if not d.commands:
            continue
        found = d.run()
        print(f"{os.path.relpath(doc, SOURCE_DIR)}: {len(d.commands)} commands, "
              f"{'FAILED' if found else 'as shown'}")
        failures += found
    for f in failures:
        print(f"\ndocs_check: FAILED: {f}", file=sys.stderr)
    if failures:
        return 1
    print("docs_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
