#!/usr/bin/env python3
"""Checks the metrics of a running serve with Prometheus's own tools.

  tests/ops/metrics_check.py --binary BUILD/wordtally [--doc docs/operations.md]

- `promtool check rules` accepts the alert rules of docs/operations.md (the
  block that starts "# /etc/prometheus/wordtally.rules.yml") as written;
- `promtool check metrics` finds nothing to report in a scrape of /metrics;
- a real Prometheus server (loopback only, storage in a temporary
  directory) runs the scrape configuration of docs/operations.md (the block
  that starts "# /etc/prometheus/prometheus.yml") with the target changed to
  serve's diagnostics listener, the rule file's path to the checked copy and
  the intervals to 1 s (the only changes); through its HTTP API the target
  is up, the rules are loaded, and wordtally_tasks_created_total equals the
  creates made.

Needs prometheus and promtool (scripts/setup installs them); prints what it
checked and exits 1 on the first failed check.
"""
import argparse
import http.client
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

# Bounds every wait; only a hang reaches it.
DEADLINE_S = 60
CREATES = 5


def fail(msg):
    print(f"metrics_check: FAILED: {msg}", file=sys.stderr)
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(addr, method, target, body=None, headers=None):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=DEADLINE_S)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read().decode()
    finally:
        conn.close()


def promtool(*args, stdin=None):
    return subprocess.run(["promtool", *args], input=stdin, capture_output=True, text=True, timeout=DEADLINE_S)


def query(prom, expr):
    """The value of an instant query with one result, or None."""
    try:
        status, _, body = request(prom, "GET", "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
    except OSError:
        return None  # not listening yet
    if status != 200:
        return None
    result = json.loads(body)["data"]["result"]
    return result[0]["value"][1] if len(result) == 1 else None


def wait_for(what, ready):
    """Asks ready() again every 0.2 s until it holds; Prometheus offers nothing to wait on."""
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.2)
    fail(f"{what}: not within {DEADLINE_S} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--doc", default=os.path.join(os.path.dirname(__file__), "..", "..", "docs", "operations.md"))
    args = ap.parse_args()
    with open(args.doc) as f:
        doc = f.read()
    config = block(doc, "# /etc/prometheus/prometheus.yml")
    rules = block(doc, "# /etc/prometheus/wordtally.rules.yml")

    with tempfile.TemporaryDirectory(prefix="wordtally-metrics-") as work:
        rules_path = os.path.join(work, "wordtally.rules.yml")
        with open(rules_path, "w") as f:
            f.write(rules)
        r = promtool("check", "rules", rules_path)
        expect(r.returncode == 0, f"promtool check rules: status {r.returncode}\n{r.stdout}{r.stderr}")
        print("rules: promtool check rules accepts them")

        serve = subprocess.Popen([args.binary, "serve", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        prometheus = None
        try:
            ready, _, _ = select.select([serve.stdout], [], [], DEADLINE_S)
            expect(ready, "serve wrote no line")
            m = re.fullmatch(r"http=(\S+) admin=(\S+)\n", serve.stdout.readline().decode())
            expect(m, "serve's line")
            app, admin = m.group(1), m.group(2)

            for i in range(CREATES):
                status, _, body = request(app, "POST", "/tasks", body=json.dumps({"text": f"task {i}"}),
                                          headers={"Content-Type": "application/json"})
                expect(status == 202, f"create: {status} {body}")
            status, _, _ = request(app, "GET", "/metrics")
            expect(status == 404, f"the task listener answers /metrics with {status}")
            status, content_type, scrape = request(admin, "GET", "/metrics")
            expect(status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8",
                   f"/metrics: {status} {content_type}")
            r = promtool("check", "metrics", stdin=scrape)
            expect(r.returncode == 0 and r.stdout == "" and r.stderr == "",
                   f"promtool check metrics: status {r.returncode}\n{r.stdout}{r.stderr}")
            print("scrape: promtool check metrics reports nothing")

            config = replace_once(config, '"127.0.0.1:8081"', f'"{admin}"')
            config = replace_once(config, "/etc/prometheus/wordtally.rules.yml", rules_path)
            config = replace_once(config, "scrape_interval: 15s", "scrape_interval: 1s")
            config = replace_once(config, "evaluation_interval: 15s", "evaluation_interval: 1s")
            config_path = os.path.join(work, "prometheus.yml")
            with open(config_path, "w") as f:
                f.write(config)
            r = promtool("check", "config", config_path)
            expect(r.returncode == 0, f"promtool check config: status {r.returncode}\n{r.stdout}{r.stderr}")

            prom = f"127.0.0.1:{free_port()}"
            prometheus = subprocess.Popen(
                ["prometheus", f"--config.file={config_path}", f"--storage.tsdb.path={work}/data",
                 f"--web.listen-address={prom}", "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))
            wait_for("the target up", lambda: query(prom, 'up{job="wordtally"}') == "1")
            print("prometheus: the target is up")
            wait_for("the created counter", lambda: query(prom, "wordtally_tasks_created_total") == str(CREATES))
            print(f"prometheus: wordtally_tasks_created_total is {CREATES}")
            status, _, body = request(prom, "GET", "/api/v1/rules")
            groups = json.loads(body)["data"]["groups"]
            names = sorted(rule["name"] for g in groups for rule in g["rules"])
            expect(names == ["WordtallyCreatesRefused", "WordtallyDown", "WordtallyLeaseLost",
                             "WordtallyPendingWrites"], f"rules loaded: {names}")
            print("prometheus: the alert rules are loaded")
        finally:
            if prometheus:
                prometheus.send_signal(signal.SIGTERM)
                prometheus.wait(timeout=DEADLINE_S)
            serve.send_signal(signal.SIGTERM)
            out, err = serve.communicate(timeout=DEADLINE_S)
            expect(serve.returncode == 0, f"serve ended with {serve.returncode}: {err.decode()}")


if __name__ == "__main__":
    main()
