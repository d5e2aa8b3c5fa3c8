#!/usr/bin/env bash
# Installs a build into a fresh prefix with `cmake --install` and runs what
# it installed: bin/wordtally counts a text and serves until SIGTERM, the
# manual page is in share/man/man1, and the documents are in
# share/doc/wordtally with every link of the README and of docs/ resolving
# there.
#
#   tests/ops/install_check.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_check.sh BUILD_DIR}
work=$(mktemp -d /tmp/wordtally-install.XXXXXX)
prefix=$work/prefix
serve_pid=""
cleanup() {
  [[ -z "$serve_pid" ]] || kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install_check: FAILED: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin/wordtally
doc=$prefix/share/doc/wordtally
[[ -x "$bin" ]] || fail "$bin is missing"
for f in README.md CONTRIBUTING.md copyright docs/operations.md docs/architecture.md docs/openapi.yaml; do
  [[ -f "$doc/$f" ]] || fail "$doc/$f is missing"
done
[[ -f "$prefix/share/man/man1/wordtally.1.gz" ]] || fail "the manual page is missing"
# The systemd unit names /usr/bin/wordtally: only the package installs it.
[[ ! -e "$prefix/lib/systemd" ]] || fail "a plain install installed the systemd unit"
# Relative links of the installed documents point at installed files.
for f in "$doc"/README.md "$doc"/CONTRIBUTING.md "$doc"/docs/*.md; do
  for link in $(grep -o '](\([^)#:]*\.md\)' "$f" | sed 's/^](//'); do
    [[ -f "$(dirname "$f")/$link" ]] || fail "$f links to $link, which is not installed"
  done
done

out=$("$bin" --text 'the quick brown')
[[ "$out" == "words=3 bytes=15 runes=15" ]] || fail "count: $out"

# serve from the installed binary: its line, a health probe, a clean stop.
mkfifo "$work/serve.out"
"$bin" serve >"$work/serve.out" &
serve_pid=$!
exec {serve_out}<"$work/serve.out"
read -r -t 30 -u "$serve_out" line || fail "serve wrote no line"
[[ "$line" =~ ^http=(127\.0\.0\.1:[0-9]+)\ admin=(127\.0\.0\.1:[0-9]+)$ ]] || fail "serve wrote: $line"
health=$(curl -fsS --max-time 10 "http://${BASH_REMATCH[2]}/debug/health") || fail "no health answer"
[[ "$health" == ready ]] || fail "health: $health"
kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=""
((status == 0)) || fail "serve ended with status $status"
echo "install_check: passed"
