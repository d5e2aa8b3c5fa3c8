#!/usr/bin/env bash
# Builds the Debian package of a build and checks it the way Debian would,
# then runs what it installs:
#   - `--target package` leaves exactly one wordtally_VERSION_ARCH.deb in the
#     build directory;
#   - lintian finds no error and no warning, and every override the package
#     ships has its reason on the line above it;
#   - the control fields: Depends computed (the C library alone), Recommends
#     libpq5, Maintainer, Section, a description with a long part; no
#     maintainer scripts, so installing enables and starts nothing;
#   - the files: the binary, the manual page, the documents with a copyright
#     file in Debian's machine-readable format, and the systemd unit exactly
#     as packaging/wordtally.service (the one docs/operations.md shows);
#     nothing outside /usr;
#   - the unpacked binary (dpkg-deb -x into a scratch directory) loads only
#     the C library, counts, and serves: its thread stacks name the
#     program's own functions, and SIGTERM ends it with status 0.
#
#   tests/package/package_check.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?usage: package_check.sh BUILD_DIR VERSION}
version=${2:?usage: package_check.sh BUILD_DIR VERSION}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/wordtally-package.XXXXXX)
serve_pid=""
cleanup() {
  [[ -z "$serve_pid" ]] || kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package_check: FAILED: $*" >&2
  exit 1
}
for tool in lintian dpkg-deb dpkg-shlibdeps man curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/setup"
done

arch=$(dpkg --print-architecture)
deb_name="wordtally_${version}_${arch}.deb"
rm -f "$build"/*.deb
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || fail "--target package: $(cat "$work/cpack.log")"
debs=$(cd "$build" && ls -- *.deb 2>/dev/null || true)
[[ "$debs" == "$deb_name" ]] || fail "expected $deb_name alone in $build, found: $debs"
deb=$build/$deb_name
echo "package: $deb_name"

# lintian: its own exit status, and no E: or W: line. Info tags are shown
# for the record.
status=0
lintian -I --fail-on error,warning "$deb" >"$work/lintian.txt" 2>"$work/lintian.err" || status=$?
cat "$work/lintian.txt"
((status == 0)) || fail "lintian exited with $status: $(cat "$work/lintian.err")"
! grep -E '^[EW]: ' "$work/lintian.txt" || fail "lintian reports errors or warnings"
# An override counts only with its reason: a comment on the line above it.
root=$work/root
dpkg-deb -x "$deb" "$root"
overrides=$root/usr/share/lintian/overrides/wordtally
if [[ -f "$overrides" ]]; then
  awk '/^[^#[:space:]]/ && prev !~ /^# [^[:space:]]/ { print "no reason above: " $0; bad = 1 }
       { prev = $0 } END { exit bad }' "$overrides" || fail "overrides without a reason"
fi
echo "lintian: no error, no warning; every override has its reason"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == wordtally && "$(field Version)" == "$version" && "$(field Architecture)" == "$arch" ]] ||
  fail "package $(field Package) $(field Version) $(field Architecture)"
[[ "$(field Depends)" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends: $(field Depends)"
[[ "$(field Recommends)" == libpq5 ]] || fail "Recommends: $(field Recommends)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ -n "$(field Section)" && -n "$(field Priority)" ]] || fail "Section or Priority missing"
description=$(field Description)
(($(wc -l <<<"$description") >= 3)) || fail "Description has no long part: $description"
dpkg-deb -e "$deb" "$work/control"
controls=$(cd "$work/control" && ls)
[[ "$controls" == $'control\nmd5sums' ]] || fail "control archive holds: $controls"
echo "control: Depends $(field Depends), Recommends $(field Recommends), no maintainer scripts"

# Files.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z "$outside" ]] || fail "files outside /usr: $outside"
doc=$root/usr/share/doc/wordtally
for f in usr/bin/wordtally usr/share/man/man1/wordtally.1.gz usr/share/doc/wordtally/copyright \
  usr/share/doc/wordtally/changelog.gz usr/share/doc/wordtally/README.md \
  usr/share/doc/wordtally/docs/operations.md usr/share/doc/wordtally/docs/openapi.yaml \
  usr/lib/systemd/system/wordtally.service; do
  [[ -f "$root/$f" ]] || fail "$f is not in the package"
done
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
cmp -s "$root/usr/lib/systemd/system/wordtally.service" "$source_dir/packaging/wordtally.service" ||
  fail "the packaged unit differs from packaging/wordtally.service"
grep -qx 'ExecStart=/usr/bin/wordtally serve .*\\' "$root/usr/lib/systemd/system/wordtally.service" ||
  fail "the unit does not run /usr/bin/wordtally"
man_err=$(man --warnings -l "$root/usr/share/man/man1/wordtally.1.gz" 2>&1 >/dev/null) ||
  fail "man could not render the packaged page: $man_err"
[[ -z "$man_err" ]] || fail "man warns on the packaged page: $man_err"
echo "files: binary, manual page, documents, copyright, unit as packaging/wordtally.service"

# The unpacked binary.
bin=$root/usr/bin/wordtally
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')
[[ "$needed" == "ld-linux-x86-64.so.2 libc.so.6 " || "$needed" == "libc.so.6 " ]] ||
  fail "the binary needs more than the C library: $needed"
out=$("$bin" --text 'the quick brown')
[[ "$out" == "words=3 bytes=15 runes=15" ]] || fail "count: $out"

mkfifo "$work/serve.out"
"$bin" serve --workers 2 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
exec {serve_out}<"$work/serve.out"
read -r -t 60 -u "$serve_out" line || fail "serve wrote no line: $(cat "$work/serve.err")"
[[ "$line" =~ ^http=(127\.0\.0\.1:[0-9]+)\ admin=(127\.0\.0\.1:[0-9]+)$ ]] || fail "serve wrote: $line"
admin=${BASH_REMATCH[2]}
stacks=$(curl -fsS --max-time 60 "http://$admin/debug/pprof/goroutine") || fail "no thread stacks"
# The main thread waits in the serve runner, each worker in its loop: both
# are named from the binary's own symbols.
for fn in 'wordtally::runTaskServer(' 'wordtally::taskExecutor::work()'; do
  grep -qF -- "$fn" <<<"$stacks" || fail "the thread stacks do not name $fn:
$stacks"
done
kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=""
((status == 0)) || fail "serve ended with status $status: $(cat "$work/serve.err")"
echo "unpacked binary: counts, serves, its thread stacks name its functions"
echo "package_check: passed"
