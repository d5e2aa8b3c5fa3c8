#!/usr/bin/python3
"""Checks docs/openapi.yaml: redocly's linter with its recommended rules, and
a table of real requests to running `wordtally serve` processes.

  /usr/bin/python3 tests/openapi/openapi_check.py --binary BUILD/wordtally

Needs the linter that scripts/setup installs into tests/openapi/node_modules
(npm ci), Debian's python3-yaml and python3-jsonschema (hence Debian's own
interpreter), psql, and WORDTALLY_TEST_DSN for the database part.

Each answer is checked against the document, on both route tables
(--http-adapter stdlib and radixmux):
  - a request on a documented path and method: its status is documented for
    that operation; its Content-Type is one of the response's media types and
    its body validates against that schema (JSON objects with their members
    in the documented order), or the response documents no body and there is
    none; its Location, Allow and X-Task-Request-ID headers are documented
    for that response and match their schemas, and required ones are there;
  - another method on a documented path: 405 with Allow naming exactly the
    documented methods (without HEAD on radixmux, which serves none);
  - an undocumented path: 404 "404 page not found" (stdlib: 307 for an
    unclean path), as the introduction says;
  - X-Task-Request-ID on every radixmux answer (but the HTTP layer's own 400),
    the request's X-Request-Id or a made one; never on stdlib.
Each row also states the status it must provoke, so the table cannot pass by
provoking nothing. In memory the table provokes 202, 200, 400, 404, 405, 409,
413 and 415; with a database, 503 "task database unavailable" (the table held
locked, and a row held by a claim that waits) and 503 "task queue
unavailable" (the only worker held in its claim, the queue full). Prints what
it checked and exits 1 on the first failed check.
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time

import jsonschema
import yaml

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "faults"))
import harness  # noqa: E402  (the serve process, PostgreSQL sessions)

HANG_GUARD = harness.HANG_GUARD
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
MADE_REQUEST_ID = re.compile(r"[^/\s]+/[A-Za-z0-9]{10}-[0-9]{6,}")
# The advisory lock the update gate holds (the serve process's own table lock
# uses the two-key form, another key space).
GATE_KEY = 727274


def fail(msg):
    print(f"openapi_check: FAILED: {msg}", file=sys.stderr)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)


# ---------------------------------------------------------------------------
# HTTP, spoken directly, so that a request can be anything (HEAD, two Host
# lines, no Content-Type).

class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)], in order
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k == name.lower()]
        return values[0] if values else None

    def header_all(self, name):
        return [v for k, v in self.headers if k == name.lower()]

    def __str__(self):
        return f"{self.status} {self.headers} {self.body[:300]!r}"


def send(port, method, target, headers=(), body=None, host=True):
    """One request on a connection of its own; the answer."""
    lines = [f"{method} {target} HTTP/1.1"]
    if host:
        lines.append(f"Host: 127.0.0.1:{port}")
    lines += [f"{k}: {v}" for k, v in headers]
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as s:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            expect(chunk, f"{method} {target}: the connection closed before an answer: {data!r}")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        m = re.fullmatch(r"HTTP/1\.1 (\d{3}) .*", status_line)
        expect(m, f"{method} {target}: status line {status_line!r}")
        parsed = []
        for line in header_lines:
            name, _, value = line.partition(":")
            parsed.append((name.strip().lower(), value.strip()))
        answer = Answer(int(m.group(1)), parsed, b"")
        length = 0 if method == "HEAD" else int(answer.header("content-length") or 0)
        while len(rest) < length:
            chunk = s.recv(65536)
            expect(chunk, f"{method} {target}: the body ended early")
            rest += chunk
        answer.body = rest[:length]
        return answer


# ---------------------------------------------------------------------------
# The document.

class Document:
    def __init__(self, path):
        with open(path) as f:
            self.doc = yaml.safe_load(f)
        self.resolver = jsonschema.RefResolver.from_schema(self.doc)
        self.paths = self.doc["paths"]

    def deref(self, obj):
        while isinstance(obj, dict) and "$ref" in obj and len(obj) == 1:
            obj = self.resolver.resolve(obj["$ref"])[1]
        return obj

    def validate(self, schema, value, what):
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        errors = sorted(validator.iter_errors(value), key=lambda e: list(e.path))
        expect(not errors, f"{what}: {value!r} does not validate: {errors[0].message if errors else ''}")

    def member_order(self, schema):
        """The documented order of an object schema's members (its own
        properties, then those of what it refers to)."""
        order = []
        while isinstance(schema, dict):
            order += [k for k in schema.get("properties", {}) if k not in order]
            schema = self.resolver.resolve(schema["$ref"])[1] if "$ref" in schema else None
        return order

    def match(self, raw_path):
        """The documented path template the request path matches, or None."""
        segments = raw_path.split("/")
        for template in self.paths:
            parts = template.split("/")
            if len(parts) == len(segments) and all(
                    (p.startswith("{") and s != "") or p == s for p, s in zip(parts, segments)):
                return template
        return None


# ---------------------------------------------------------------------------
# One answer against the document.

class Check:
    def __init__(self, doc, table):
        self.doc = doc
        self.table = table
        self.statuses = set()
        self.prefix = None

    def answer(self, label, method, target, sent_headers, answer):
        what = f"{self.table}: {label} ({method} {target}) answered {answer.status}"
        path = target.split("?")[0]
        template = self.doc.match(path)
        self.request_id(what, sent_headers, answer)
        if template is None:
            self.unmatched(what, path, answer)
        elif method.lower() not in self.doc.paths[template]:
            self.other_method(what, template, answer)
        else:
            self.operation(what, self.doc.paths[template][method.lower()], answer)
        self.statuses.add(answer.status)

    def request_id(self, what, sent_headers, answer):
        got = answer.header_all("x-task-request-id")
        if self.table == "stdlib" or (answer.status == 400 and answer.body == b"400 Bad Request"):
            expect(not got, f"{what}: X-Task-Request-ID {got}")
            return
        expect(len(got) == 1, f"{what}: X-Task-Request-ID {got}")
        sent = [v for k, v in sent_headers if k.lower() == "x-request-id" and v]
        if sent:
            expect(got[0] == sent[0], f"{what}: X-Task-Request-ID {got[0]!r} for X-Request-Id {sent[0]!r}")
        else:
            expect(MADE_REQUEST_ID.fullmatch(got[0]), f"{what}: made X-Task-Request-ID {got[0]!r}")
            prefix = got[0].rsplit("-", 1)[0]
            expect(self.prefix in (None, prefix), f"{what}: request identifier prefix {prefix}, was {self.prefix}")
            self.prefix = prefix

    def unmatched(self, what, path, answer):
        unclean = any(s in ("", ".", "..") for s in path.split("/")[1:])
        if self.table == "stdlib" and unclean:
            expect(answer.status == 307 and answer.header("location"), f"{what}: want 307 to the clean path")
            return
        expect(answer.status == 404 and answer.header("content-type") == "text/plain; charset=utf-8" and
               answer.body == b"404 page not found\n", f"{what}: want the text 404 of an unknown path")

    def other_method(self, what, template, answer):
        documented = sorted(m.upper() for m in self.doc.paths[template] if m in METHODS)
        expect(answer.status == 405, f"{what}: want 405 for a method {template} does not document")
        if self.table == "stdlib":
            expect(answer.header_all("allow") == [", ".join(documented)],
                   f"{what}: Allow {answer.header_all('allow')}, documented {documented}")
            expect(answer.body == b"Method Not Allowed\n", f"{what}: body {answer.body!r}")
        else:
            allowed = sorted(answer.header_all("allow"))
            expect(allowed == [m for m in documented if m != "HEAD"],
                   f"{what}: Allow {allowed}, documented {documented}")
            expect(answer.body == b"", f"{what}: body {answer.body!r}")

    def operation(self, what, op, answer):
        responses = op["responses"]
        expect(str(answer.status) in responses, f"{what}: status not documented for {op['operationId']}")
        response = self.doc.deref(responses[str(answer.status)])
        content = response.get("content")
        if not content or not answer.body:
            expect(not answer.body, f"{what}: a body the document does not describe: {answer.body[:200]!r}")
        else:
            ctype = answer.header("content-type") or ""
            essence = ctype.split(";")[0].strip().lower()
            expect(essence in content, f"{what}: Content-Type {ctype!r} not among {list(content)}")
            schema = content[essence]["schema"]
            if essence == "application/json":
                pairs = json.loads(answer.body, object_pairs_hook=lambda p: p)
                value = json.loads(answer.body)
                self.doc.validate(schema, value, what)
                if isinstance(value, dict):
                    order = self.doc.member_order(self.doc.deref(schema))
                    keys = [k for k, _ in pairs]
                    expect(keys == [k for k in order if k in keys], f"{what}: members in the order {keys}")
            else:
                self.doc.validate(schema, answer.body.decode(), what)
        headers = {k.lower(): self.doc.deref(v) for k, v in response.get("headers", {}).items()}
        for name, header in headers.items():
            values = answer.header_all(name)
            if header.get("required") and not (name == "x-task-request-id" and self.table == "stdlib"):
                expect(values, f"{what}: required header {name} missing")
            for v in values:
                self.doc.validate(header["schema"], v, f"{what}: header {name}")
        for name in ("location", "allow", "x-task-request-id"):
            expect(name in headers or not answer.header_all(name), f"{what}: undocumented header {name}")


# ---------------------------------------------------------------------------
# The request tables.

JSON = ("Content-Type", "application/json")


def run_rows(check, port, rows):
    """Sends each row's request and checks its answer; gives the answers."""
    answers = {}
    for row in rows:
        label, method, target = row["label"], row["method"], row["target"]
        headers = row.get("headers", [JSON] if row.get("body") is not None else [])
        body = row.get("body")
        answer = send(port, method, target, headers, body.encode() if isinstance(body, str) else body,
                      host=row.get("host", True))
        want = row["want"]
        want = want.get(check.table) if isinstance(want, dict) else want
        want = want if isinstance(want, (set, frozenset)) else {want}
        expect(answer.status in want, f"{check.table}: {label}: want {sorted(want)}, got {answer}")
        check.answer(label, method, target, headers, answer)
        if "json" in row and answer.status in (200, 202):
            got = json.loads(answer.body)
            expect(all(got.get(k) == v for k, v in row["json"].items()), f"{check.table}: {label}: {got}")
        answers[label] = answer
    return answers


def wait_terminal(port, ids):
    left = harness.wait_terminal(port, ids, time.monotonic() + HANG_GUARD)
    expect(not left, f"tasks not terminal: {[(i, r.describe() if r else None) for i, r in left.items()]}")


def memory_rows():
    """Requests that need no database, in the order they are sent."""
    big = '{"text":"' + "a" * 70000 + '"}'
    return [
        {"label": "create", "method": "POST", "target": "/tasks", "body": '{"text":"hello wide world"}',
         "want": 202, "json": {"id": "task[0]"}},
        {"label": "create, media type in other case", "method": "POST", "target": "/tasks",
         "headers": [("Content-Type", "Application/JSON; Charset=UTF-8"), ("X-Request-Id", "client-7")],
         "body": '{"Text":"two words"}', "want": 202, "json": {"id": "task[1]"}},
        {"label": "create over the word limit", "method": "POST", "target": "/tasks",
         "body": '{"text":"one two three four"}', "want": 202, "json": {"id": "task[2]"}},
        {"label": "create without Content-Type", "method": "POST", "target": "/tasks", "headers": [],
         "body": '{"text":"a"}', "want": 415},
        {"label": "create as text/plain", "method": "POST", "target": "/tasks",
         "headers": [("Content-Type", "text/plain")], "body": '{"text":"a"}', "want": 415},
        {"label": "create in latin1", "method": "POST", "target": "/tasks",
         "headers": [("Content-Type", "application/json; charset=latin1")], "body": '{"text":"a"}', "want": 415},
        {"label": "create, truncated JSON", "method": "POST", "target": "/tasks", "body": '{"text":', "want": 400},
        {"label": "create, unknown member", "method": "POST", "target": "/tasks", "body": '{"text":"a","x":1}',
         "want": 400},
        {"label": "create, two objects", "method": "POST", "target": "/tasks", "body": '{"text":"a"} {"text":"b"}',
         "want": 400},
        {"label": "create, blank text", "method": "POST", "target": "/tasks", "body": '{"text":" \\t "}',
         "want": 400},
        {"label": "create, 70000 bytes", "method": "POST", "target": "/tasks", "body": big, "want": 413},
        {"label": "create, two Host lines", "method": "POST", "target": "/tasks",
         "headers": [("Host", "a"), ("Host", "b"), JSON], "body": '{"text":"a"}', "host": False, "want": 400},
    ]


def memory_rows_after(table):
    """Requests on the tasks made by memory_rows, once they are terminal."""
    per = lambda stdlib, radixmux: {"stdlib": stdlib, "radixmux": radixmux}  # noqa: E731
    return [
        {"label": "lookup", "method": "GET", "target": "/tasks/task%5B0%5D", "want": 200,
         "json": {"id": "task[0]", "status": "SUCCEEDED", "words": 3, "bytes": 16, "runes": 16}},
        {"label": "lookup, brackets as they are", "method": "GET", "target": "/tasks/task[1]", "want": 200,
         "json": {"id": "task[1]", "status": "SUCCEEDED", "words": 2}},
        {"label": "lookup of a failed task", "method": "GET", "target": "/tasks/task%5B2%5D", "want": 200,
         "json": {"status": "FAILED", "words": 0}},
        {"label": "lookup, lower-case escapes", "method": "GET", "target": "/tasks/task%5b0%5d",
         "want": per(200, 404)},
        {"label": "lookup of an unknown task", "method": "GET", "target": "/tasks/task%5B99%5D", "want": 404},
        {"label": "lookup, two Host lines", "method": "GET", "target": "/tasks/task%5B0%5D",
         "headers": [("Host", "a"), ("Host", "b")], "host": False, "want": 400},
        {"label": "HEAD lookup", "method": "HEAD", "target": "/tasks/task%5B0%5D", "want": per(200, 405)},
        {"label": "HEAD lookup of an unknown task", "method": "HEAD", "target": "/tasks/task%5B99%5D",
         "want": per(404, 405)},
        {"label": "cancel a terminal task", "method": "POST", "target": "/tasks/task%5B0%5D/cancel",
         "headers": [("X-Request-Id", "client-8")], "want": 409},
        {"label": "cancel an unknown task", "method": "POST", "target": "/tasks/task%5B99%5D/cancel", "want": 404},
        {"label": "cancel, no Host", "method": "POST", "target": "/tasks/task%5B0%5D/cancel", "host": False,
         "want": 400},
        {"label": "health", "method": "GET", "target": "/health", "want": 200, "json": {"status": "ok"}},
        {"label": "HEAD health", "method": "HEAD", "target": "/health", "want": per(200, 405)},
        {"label": "health, two Host lines", "method": "GET", "target": "/health",
         "headers": [("Host", "a"), ("Host", "b")], "host": False, "want": 400},
        {"label": "GET /tasks", "method": "GET", "target": "/tasks", "want": 405},
        {"label": "DELETE /tasks", "method": "DELETE", "target": "/tasks", "want": 405},
        {"label": "PUT a task", "method": "PUT", "target": "/tasks/task%5B0%5D", "want": 405},
        {"label": "GET a cancel", "method": "GET", "target": "/tasks/task%5B0%5D/cancel", "want": 405},
        {"label": "POST /health", "method": "POST", "target": "/health", "body": "{}", "want": 405},
        {"label": "unknown path", "method": "GET", "target": "/nothing", "want": 404},
        {"label": "too deep a path", "method": "GET", "target": "/tasks/a/b/c", "want": 404},
        {"label": "unclean path", "method": "GET", "target": "/tasks/../health", "want": per(307, 404)},
    ]


def check_memory(doc, binary, table):
    check = Check(doc, table)
    server = harness.Server(binary, ["--http-adapter", table, "--workers", "2", "--queue-capacity", "8"])
    try:
        run_rows(check, server.port, memory_rows())
        wait_terminal(server.port, ["task[0]", "task[1]", "task[2]"])
        run_rows(check, server.port, memory_rows_after(table))
        # A cancel that races the task's end: either answer is documented.
        run_rows(check, server.port, [
            {"label": "create to cancel", "method": "POST", "target": "/tasks", "body": '{"text":"x"}',
             "want": 202, "json": {"id": "task[3]"}},
            {"label": "cancel a fresh task", "method": "POST", "target": "/tasks/task%5B3%5D/cancel",
             "want": {202, 409}},
            {"label": "cancel it again", "method": "POST", "target": "/tasks/task%5B3%5D/cancel", "want": 409},
        ])
        status, _ = server.stop_by_signal()
        expect(status == 0, f"{table}: serve ended with {status}: {server.stderr_text()}")
    finally:
        server.stop()
    print(f"{table}, in memory: statuses {sorted(check.statuses)} as documented")
    return check.statuses


class UpdateGate(harness.PsqlSession):
    """Holds the advisory lock that the trigger installed by install() waits
    for before an update sets a row RUNNING: a worker that claims a task then
    waits in its claim, holding the row, until release()."""

    def __init__(self, dsn):
        super().__init__(dsn)
        self._run(f"SELECT pg_advisory_lock({GATE_KEY});")

    @staticmethod
    def install(dsn):
        harness.psql(dsn, f"""
            CREATE FUNCTION gate_claims() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN PERFORM pg_advisory_xact_lock({GATE_KEY}); RETURN NEW; END $$;
            CREATE TRIGGER gate_claims BEFORE UPDATE ON lex_tasks FOR EACH ROW
                WHEN (NEW.status = 'RUNNING' AND OLD.status = 'QUEUED') EXECUTE FUNCTION gate_claims();""")

    @staticmethod
    def wait_for_waiter(dsn):
        """Returns once a session waits for the gate (a worker in its claim)."""
        deadline = time.monotonic() + HANG_GUARD
        sql = (f"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
               f"AND classid = 0 AND objid = {GATE_KEY} AND objsubid = 1")
        while harness.psql(dsn, sql) != [["1"]]:
            expect(time.monotonic() < deadline, "no worker came to wait in its claim")
            time.sleep(0.02)  # another process's state, observed: nothing to wait on but time


def check_database(doc, binary, table, admin_dsn):
    check = Check(doc, table)
    schema = harness.Schema(admin_dsn, f"openapi_{table}")
    server = gate = lock = None
    try:
        server = harness.Server(binary, ["--http-adapter", table, "--workers", "1", "--queue-capacity", "1",
                                         "--sql-dsn", schema.dsn])
        port = server.port
        create = lambda label, want, text="a b": {  # noqa: E731
            "label": label, "method": "POST", "target": "/tasks", "body": json.dumps({"text": text}), "want": want}
        run_rows(check, port, [create("create", 202)])
        wait_terminal(port, ["task[0]"])
        run_rows(check, port, [
            {"label": "lookup", "method": "GET", "target": "/tasks/task%5B0%5D", "want": 200,
             "json": {"status": "SUCCEEDED", "words": 2}},
            {"label": "lookup of an unknown task", "method": "GET", "target": "/tasks/task%5B99%5D", "want": 404},
            {"label": "cancel a terminal task", "method": "POST", "target": "/tasks/task%5B0%5D/cancel",
             "want": 409},
            {"label": "cancel an unknown task", "method": "POST", "target": "/tasks/task%5B99%5D/cancel",
             "want": 404},
        ])

        # The only worker held in its claim of task[1]: task[2] fills the
        # queue, task[3] is refused; task[2] is canceled while queued; a cancel
        # of task[1] waits for its row and runs out of time.
        UpdateGate.install(schema.dsn)
        gate = UpdateGate(schema.dsn)
        run_rows(check, port, [create("create, claim held", 202)])
        UpdateGate.wait_for_waiter(schema.dsn)
        run_rows(check, port, [
            create("create into the last queue slot", 202),
            create("create, queue full", 503),
            {"label": "lookup of the task in its claim", "method": "GET", "target": "/tasks/task%5B1%5D",
             "want": 200, "json": {"status": "QUEUED"}},
            {"label": "cancel a queued task", "method": "POST", "target": "/tasks/task%5B2%5D/cancel",
             "want": 202, "json": {"status": "CANCELED"}},
            {"label": "cancel it again", "method": "POST", "target": "/tasks/task%5B2%5D/cancel", "want": 409},
            {"label": "cancel of a row held by its claim", "method": "POST", "target": "/tasks/task%5B1%5D/cancel",
             "want": 503},
        ])
        gate.release()
        gate = None
        wait_terminal(port, ["task[1]", "task[2]"])

        # The table held locked: every statement on it waits.
        lock = harness.TableLock(schema.dsn)
        run_rows(check, port, [
            create("create, table locked", 503),
            {"label": "lookup, table locked", "method": "GET", "target": "/tasks/task%5B1%5D", "want": 503},
            {"label": "HEAD lookup, table locked", "method": "HEAD", "target": "/tasks/task%5B1%5D",
             "want": {"stdlib": 503, "radixmux": 405}},
            {"label": "cancel, table locked", "method": "POST", "target": "/tasks/task%5B1%5D/cancel", "want": 503},
            {"label": "health, table locked", "method": "GET", "target": "/health", "want": 200},
        ])
        lock.release()
        lock = None
        status, _ = server.stop_by_signal()
        expect(status == 0, f"{table}: serve ended with {status}: {server.stderr_text()}")
    finally:
        for held in (gate, lock):
            if held:
                held.release()
        if server:
            server.stop()
        schema.drop()
    print(f"{table}, with a database: statuses {sorted(check.statuses)} as documented")
    return check.statuses


def lint(spec):
    tools = os.path.join(SOURCE_DIR, "tests", "openapi")
    redocly = os.path.join(tools, "node_modules", ".bin", "redocly")
    expect(os.access(redocly, os.X_OK), "redocly is missing; run scripts/setup")
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true", NO_COLOR="1")
    r = subprocess.run([redocly, "lint", "--config", os.path.join(tools, "redocly.yaml"), "--format", "stylish",
                        spec], capture_output=True, text=True, env=env, timeout=300)
    out = (r.stdout + r.stderr).strip()
    print(out)
    expect(r.returncode == 0 and "warning" not in out.lower() and "error" not in out.lower(),
           f"redocly lint: status {r.returncode}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--spec", default=os.path.join(SOURCE_DIR, "docs", "openapi.yaml"))
    args = parser.parse_args()
    dsn = os.environ.get("WORDTALLY_TEST_DSN")
    expect(dsn, "WORDTALLY_TEST_DSN is not set (scripts/test sets it; scripts/testdb start prints it)")
    binary = os.path.abspath(args.binary)
    lint(args.spec)
    doc = Document(args.spec)
    provoked = set()
    for table in ("stdlib", "radixmux"):
        provoked |= check_memory(doc, binary, table)
        provoked |= check_database(doc, binary, table, dsn)
    documented = {int(s) for p in doc.paths.values() for m, op in p.items() if m in METHODS
                  for s in op["responses"]}
    print(f"provoked {sorted(provoked & documented)} of the documented {sorted(documented)}; "
          f"not provoked: {sorted(documented - provoked)}")
    print("openapi_check: passed")


if __name__ == "__main__":
    main()
