#!/usr/bin/env python3
"""Runs the examples of docs/operations.md exactly as written.

  tests/ops/operations_check.py --binary BUILD/wordtally [--doc docs/operations.md]
                                [--unit packaging/wordtally.service]

The systemd unit (the block that starts "# /usr/lib/systemd/system/wordtally.service"):
  - it is packaging/wordtally.service, the unit the package installs, byte
    for byte;
  - `systemd-analyze verify` accepts it without a word, with ExecStart's
    binary path changed to the built binary (the only change);
  - its ExecStart command, with PGPASSFILE set the way the unit sets it and
    the three addresses changed to free loopback ports (a closed one for the
    database), passes serve's option checks and fails only at the database.

The nginx site (the block that starts "# /etc/nginx/conf.d/wordtally.conf"),
with the upstream address and the listen address changed to free loopback
ports (the only changes), in front of `serve --http-adapter radixmux`:
  - create, lookup and cancel pass both ways with their statuses, bodies and
    Location unchanged;
  - a create body over 64 KiB gets serve's own 413 document;
  - the client's X-Request-Id reaches serve (answered in X-Task-Request-ID),
    and nginx makes one when the client sent none;
  - the connection to serve stays open after the requests (keep-alive).

Needs nginx and systemd-analyze (scripts/setup installs them); prints what
it checked and exits 1 on the first failed check.
"""
import argparse
import http.client
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Bounds every wait; only a hang reaches it.
DEADLINE_S = 60


def fail(msg):
    print(f"operations_check: FAILED: {msg}", file=sys.stderr)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)


def block(doc, first_line):
    """The fenced code block of the document whose first line is first_line."""
    found = [m.group(1) for m in re.finditer(r"^```[a-z]*\n(.*?)^```$", doc, re.S | re.M)
             if m.group(1).startswith(first_line + "\n")]
    expect(len(found) == 1, f"expected one block starting {first_line!r}, found {len(found)}")
    return found[0]


def replace_once(text, old, new):
    expect(text.count(old) == 1, f"expected {old!r} once in the example")
    return text.replace(old, new)


def which(tool):
    """tool's path; /usr/sbin counts also when it is not on PATH (nginx)."""
    return shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/sbin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(proc):
    """The first line of proc's standard output, within the deadline."""
    ready, _, _ = select.select([proc.stdout], [], [], DEADLINE_S)
    expect(ready, "serve wrote no line")
    return proc.stdout.readline().decode()


def request(port, method, target, body=None, headers=None, conn=None):
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE_S)
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read().decode()
    if own:
        conn.close()
    return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data


def established_to(port):
    """The number of established TCP connections whose local port is port."""
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state = fields[1], fields[3]
            if int(local.split(":")[1], 16) == port and state == "01":
                n += 1
    return n


def check_unit(unit, packaged, binary, work):
    expect(unit == packaged, "the unit shown differs from packaging/wordtally.service")
    print("unit: the one the package installs")
    unit_path = os.path.join(work, "wordtally.service")
    with open(unit_path, "w") as f:
        f.write(replace_once(unit, "ExecStart=/usr/bin/wordtally ", f"ExecStart={binary} "))
    r = subprocess.run([which("systemd-analyze"), "verify", "--man=no", "--generators=no", unit_path],
                       capture_output=True, text=True, timeout=DEADLINE_S)
    expect(r.returncode == 0 and r.stdout == "" and r.stderr == "",
           f"systemd-analyze verify: status {r.returncode}\n{r.stdout}{r.stderr}")
    print("unit: systemd-analyze verify accepts it")

    # ExecStart= as systemd reads it: continuation lines joined, then split as a shell would.
    joined = re.sub(r"\\\n", " ", unit)
    m = re.search(r"^ExecStart=(.*)$", joined, re.M)
    expect(m, "no ExecStart=")
    argv = shlex.split(m.group(1))
    expect(argv[0] == "/usr/bin/wordtally", f"ExecStart runs {argv[0]}")
    # Arguments joined by NUL bytes, so that the replacements keep them apart.
    command = "\0".join(argv[1:])
    command = replace_once(command, "127.0.0.1:8080", f"127.0.0.1:{free_port()}")
    command = replace_once(command, "127.0.0.1:8081", f"127.0.0.1:{free_port()}")
    command = replace_once(command, "port=5432", f"port={free_port()}")
    creds = os.path.join(work, "credentials")
    os.mkdir(creds, 0o700)
    env = dict(os.environ, PGPASSFILE=os.path.join(creds, "pgpass"))
    expect(re.search(r"^Environment=PGPASSFILE=%d/pgpass$", unit, re.M), "the unit sets PGPASSFILE=%d/pgpass")
    r = subprocess.run([binary] + command.split("\0"), capture_output=True, text=True, env=env,
                       timeout=DEADLINE_S)
    expect(r.returncode == 2 and r.stdout == "" and r.stderr.startswith("ping SQL database: "),
           f"ExecStart's options: status {r.returncode}, stderr {r.stderr!r}")
    print("unit: ExecStart's options pass serve's checks")


def check_proxy(site, binary, work):
    serve_port, admin_port, nginx_port = free_port(), free_port(), free_port()
    site = replace_once(site, "server 127.0.0.1:8080;", f"server 127.0.0.1:{serve_port};")
    site = replace_once(site, "listen 80;", f"listen 127.0.0.1:{nginx_port};")
    with open(os.path.join(work, "wordtally.conf"), "w") as f:
        f.write(site)
    # The frame around the site: what /etc/nginx/nginx.conf gives it, in the
    # temporary directory.
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  include {work}/wordtally.conf;
}}
""")

    procs = []
    try:
        serve = subprocess.Popen([binary, "serve", "--listen", f"127.0.0.1:{serve_port}", "--admin",
                                  f"127.0.0.1:{admin_port}", "--http-adapter", "radixmux"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.append(serve)
        line = read_line(serve)
        expect(line == f"http=127.0.0.1:{serve_port} admin=127.0.0.1:{admin_port}\n", f"serve wrote {line!r}")

        nginx = subprocess.Popen([which("nginx"), "-p", work, "-e", f"{work}/nginx-error.log", "-c",
                                  f"{work}/nginx.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(nginx)
        # nginx says nothing when it is ready: try its port until it answers.
        deadline = time.monotonic() + DEADLINE_S
        while True:
            expect(nginx.poll() is None, f"nginx exited: {nginx.stderr.read().decode()}")
            try:
                socket.create_connection(("127.0.0.1", nginx_port), timeout=1).close()
                break
            except OSError:
                expect(time.monotonic() < deadline, "nginx does not listen")
                time.sleep(0.05)

        json_type = "application/json"
        create_headers = {"Content-Type": json_type, "X-Request-Id": "ops-check-1"}
        status, headers, body = request(nginx_port, "POST", "/tasks", '{"text":"hello proxied world"}',
                                        create_headers)
        expect(status == 202, f"create: {status} {body}")
        expect(json.loads(body) == {"id": "task[0]"}, f"create: {body}")
        expect(headers.get("location") == "/tasks/task[0]", f"create: Location {headers.get('location')}")
        expect(headers.get("x-task-request-id") == "ops-check-1", f"create: request id {headers}")
        print("proxy: create 202, Location /tasks/task[0], X-Request-Id passed")

        status, headers, body = request(nginx_port, "GET", "/tasks/task%5B0%5D")
        expect(status == 200 and json.loads(body)["id"] == "task[0]", f"lookup: {status} {body}")
        expect(re.fullmatch(r"[0-9a-f]{32}", headers.get("x-task-request-id", "")),
               f"lookup without X-Request-Id: {headers.get('x-task-request-id')}")
        print("proxy: lookup 200, X-Request-Id made by nginx")

        # The task may have ended already; either answer is serve's.
        status, _, body = request(nginx_port, "POST", "/tasks/task%5B0%5D/cancel")
        expect((status == 202 and json.loads(body)["id"] == "task[0]" and json.loads(body)["cancel_requested"]) or
               (status == 409 and json.loads(body) == {"error": "task already terminal or cancel requested"}),
               f"cancel: {status} {body}")
        status, _, body = request(nginx_port, "POST", "/tasks/task%5B0%5D/cancel")
        expect(status == 409 and json.loads(body) == {"error": "task already terminal or cancel requested"},
               f"second cancel: {status} {body}")
        print("proxy: cancel answered, a second cancel 409")

        # Answers that do not depend on timing are the same through nginx and from serve.
        big = '{"text":"' + "a" * 70000 + '"}'
        for method, target, body_out, want in [
            ("POST", "/tasks/task%5B99%5D/cancel", None, 404),
            ("GET", "/health", None, 200),
            ("POST", "/tasks", big, 413),
        ]:
            h = {"Content-Type": json_type, "X-Request-Id": "same-1"}
            via = request(nginx_port, method, target, body_out, h)
            direct = request(serve_port, method, target, body_out, h)
            expect(via[0] == want and via[0] == direct[0] and via[2] == direct[2],
                   f"{method} {target}: through nginx {via[0]} {via[2][:200]!r}, serve {direct[0]} {direct[2]!r}")
            expect(via[1].get("content-type") == json_type, f"{method} {target}: {via[1]}")
        print("proxy: 404, /health and serve's own 413 pass unchanged")

        # Keep-alive: a request through nginx leaves its connection to serve open.
        conn = http.client.HTTPConnection("127.0.0.1", nginx_port, timeout=DEADLINE_S)
        for _ in range(3):
            status, _, _ = request(nginx_port, "GET", "/health", conn=conn)
            expect(status == 200, f"/health: {status}")
        conn.close()
        expect(established_to(serve_port) >= 1, "no connection from nginx to serve stays open")
        print("proxy: the connection to serve stays open between requests")

        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(timeout=DEADLINE_S)
        serve.send_signal(signal.SIGTERM)
        expect(serve.wait(timeout=DEADLINE_S) == 0, f"serve ended with {serve.returncode}")
        expect(serve.stderr.read() == b"", "serve wrote to standard error")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    source_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser.add_argument("--doc", default=os.path.join(source_dir, "docs", "operations.md"))
    parser.add_argument("--unit", default=os.path.join(source_dir, "packaging", "wordtally.service"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    for tool in ("nginx", "systemd-analyze"):
        expect(which(tool), f"{tool} is missing; run scripts/setup")
    with open(args.doc) as f:
        doc = f.read()
    with open(args.unit) as f:
        packaged = f.read()
    unit = block(doc, "# /usr/lib/systemd/system/wordtally.service")
    site = block(doc, "# /etc/nginx/conf.d/wordtally.conf")
    work = tempfile.mkdtemp(prefix="wordtally-ops.")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    try:
        check_unit(unit, packaged, binary, work)
        check_proxy(site, binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("operations_check: passed")


if __name__ == "__main__":
    main()
