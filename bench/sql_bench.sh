#!/usr/bin/env bash
# End-to-end tasks per second of `wordtally serve --sql-dsn`, side by side
# with pgbench running the same statements on the same PostgreSQL server.
# Not a test: it prints figures and checks them against the goal.
#
#   bench/sql_bench.sh             build-rel/wordtally, 3 rounds of 10 s runs
#   bench/sql_bench.sh shared      the same server and load, instead: one
#                                  process that holds the table alone, one
#                                  --sql-shared process, and two of them
#                                  (the load split between them), in turn
#                                  in each round; goal: shared >= 0.9 x
#                                  exclusive
#
# A throwaway PostgreSQL cluster is started (scripts/testdb: fsync off,
# synchronous_commit off) and one `serve` with --workers 8
# --queue-capacity 128 on it. Each round then runs:
#   serve       wrk POSTs 1 KB texts (CONNS connections, DURATION seconds);
#               the clock runs from the start of the load until every row of
#               lex_tasks is terminal (psql, checked every 20 ms); tasks/s =
#               rows that became SUCCEEDED / that time. Rows are counted by
#               status with psql before and after.
#   pgbench     bench/pgbench_tasks.sql: per transaction the insert, the claim
#               transaction and the finish transaction with the SQL text of
#               src/sql_tasks.cc, 8 clients (one per worker), DURATION
#               seconds, -M extended (serve's insert is an unnamed statement,
#               parsed each time, like -M extended) and, for reference, -M
#               prepared; and bench/pgbench_tasks_compound.sql, -M simple:
#               claim and finish each as BEGIN and the UPDATE in one query,
#               then COMMIT, the round trips serve makes now.
# The summary gives medians over the rounds, creates accepted (202) per
# second, and serve / pgbench-extended.
#
# Environment (defaults in brackets):
#   WORDTALLY_BIN [build-rel/wordtally]  the binary (build it Release)
#   DURATION [10]  CONNS [32]  ROUNDS [3]  WORKERS [8]
#   OUT [a new /tmp/wordtally-sql-bench.XXXXXX]  where raw outputs are kept
# No CPU pinning: PostgreSQL, serve and the load generator share the 2 cores;
# each runs in a session (scheduler autogroup) of its own.
#
# Needs wrk, pgbench, psql and the PostgreSQL server (scripts/setup with
# WORDTALLY_SETUP_BENCH=1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${WORDTALLY_BIN:-$root/build-rel/wordtally}
duration=${DURATION:-10}
conns=${CONNS:-32}
rounds=${ROUNDS:-3}
workers=${WORKERS:-8}
out=${OUT:-$(mktemp -d /tmp/wordtally-sql-bench.XXXXXX)}
mkdir -p "$out"
export WT_BENCH_DIR=$root/bench

die() {
  echo "sql_bench: $*" >&2
  exit 1
}

for tool in wrk pgbench psql python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (WORDTALLY_SETUP_BENCH=1 scripts/setup)"
done
[[ -x "$bin" ]] || die "$bin is missing; build it: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel wordtally"

work=$(mktemp -d /tmp/wordtally-sql-bench-run.XXXXXX)
chmod 755 "$work"  # the cluster directory inside belongs to the postgres user
pgdir=$work/pg
pids=()
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [[ "$p" == "$1" ]] || keep+=("$p"); done
  pids=("${keep[@]}")
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$root/scripts/testdb" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP PIPE

mkdir -p "$pgdir"
env=$("$root/scripts/testdb" start "$pgdir") || die "cannot start PostgreSQL"
eval "$env"
dsn=$WORDTALLY_TEST_DSN
q() { psql -X -q -t -A -d "$dsn" -c "$1"; }

# The text wrk posts (bench/post_task.lua) and its counts, for pgbench.
text=$(python3 -c '
words = ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do"]
parts, n, i = [], 0, 0
while n < 1024:
    parts.append(words[i % len(words)]); n += len(words[i % len(words)]) + 1; i += 1
print((" ".join(parts) + "x" * 1024)[:1024])')
nwords=$(wc -w <<<"$text")

now() { date +%s.%N; }

# Waits until every row that serve will finish is terminal and sets t1 to
# that moment. A create request whose client went away while its insert was
# under way (wrk drops its connections at the end of the run) may leave a
# QUEUED row that this process never runs (the next start recovers it): such
# rows are the ones still QUEUED after no row has been RUNNING for a second;
# t1 is then the first moment of that second, and `orphans` counts them.
wait_terminal() {
  local deadline=$(($(date +%s) + 300)) stable_since="" last="" cur
  orphans=0
  for (( ; ; )); do
    cur=$(q "SELECT count(*) FILTER (WHERE status = 'QUEUED') || ' ' || count(*) FILTER (WHERE status = 'RUNNING')
             FROM lex_tasks")
    if [[ "$cur" == "0 0" ]]; then
      t1=$(now)
      return
    fi
    if [[ "$cur" == *" 0" && "$cur" == "$last" ]]; then
      [[ -n "$stable_since" ]] || stable_since=$(now)
      if awk -v a="$stable_since" -v b="$(now)" 'BEGIN {exit !(b - a >= 1)}'; then
        t1=$stable_since
        orphans=${cur% 0}
        return
      fi
    else
      stable_since=""
    fi
    last=$cur
    (($(date +%s) < deadline)) || die "rows still open 300 s after the load: QUEUED RUNNING = $cur"
    sleep 0.02
  done
}

# Rows of lex_tasks by status, as "QUEUED=n RUNNING=n ..." (all five).
status_counts() {
  local s line=""
  declare -A c=()
  while IFS='|' read -r s n; do [[ -n "$s" ]] && c[$s]=$n; done < <(q "SELECT status, count(*) FROM lex_tasks GROUP BY status")
  for s in QUEUED RUNNING SUCCEEDED FAILED CANCELED; do line+="$s=${c[$s]:-0} "; done
  echo "${line% }"
}
count_of() { # count_of STATUS "QUEUED=n ..."
  local kv
  for kv in $2; do
    if [[ "$kv" == "$1="* ]]; then echo "${kv#*=}"; fi
  done
}

field() {
  local kv
  for kv in $2; do
    if [[ "$kv" == "$1="* ]]; then
      echo "${kv#*=}"
      return
    fi
  done
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
m() { printf '%s\n' "$@" | median; }

echo "== machine"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores; kernel $(uname -r)"
echo "$(pgbench --version); $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2)"
echo "PostgreSQL: scripts/testdb cluster ($(q 'SHOW server_version')), fsync=$(q 'SHOW fsync'), synchronous_commit=$(q 'SHOW synchronous_commit'), shared_buffers=$(q 'SHOW shared_buffers')"
echo "pinning: none; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "raw outputs: $out"

if [[ "${1:-}" == shared ]]; then
  # Starts one serve (extra options after the first argument, its name) and
  # sets the variable named by the first argument to its port.
  start_serve() {
    local var=$1 fifo line p
    shift
    fifo=$work/serve.$var.out
    rm -f "$fifo"
    mkfifo "$fifo"
    setsid "$bin" serve --listen 127.0.0.1:0 --admin 127.0.0.1:0 --workers "$workers" --queue-capacity 128 \
      --max-words 100000 --sql-dsn "$dsn" "$@" >"$fifo" 2>>"$out/serve.err" &
    pids+=("$!")
    eval "${var}_pid=$!"
    exec {fd}<"$fifo"
    read -r line <&"$fd" || die "serve did not start; see $out/serve.err"
    p=${line#http=127.0.0.1:}
    eval "$var=${p%% *}"
  }
  stop_serve() {
    local pid=$1 status=0
    kill -TERM "$pid"
    wait "$pid" || status=$?
    forget "$pid"
    ((status == 0)) || die "serve exited with status $status; see $out/serve.err"
  }
  # One run of a setup: its processes on a fresh table, wrk on each (the
  # connections split), until every row is terminal. Prints tasks/s.
  run_setup() {
    local setup=$1 n=1 i ports=() wpids=() opts=() per
    q "SET client_min_messages = warning; DROP TABLE IF EXISTS lex_tasks, lex_task_owners, lex_task_numbers" >/dev/null
    case $setup in
      exclusive) ;;
      shared) opts=(--sql-shared) ;;
      shared2) opts=(--sql-shared) n=2 ;;
    esac
    local spids=()
    for i in $(seq "$n"); do
      start_serve port_$i "${opts[@]}"
      eval "ports+=(\$port_$i)"
      eval "spids+=(\$port_${i}_pid)"
    done
    per=$((conns / n))
    t0=$(now)
    for i in $(seq "$n"); do
      setsid wrk -t 1 -c "$per" -d "${duration}s" --latency -s "$root/bench/post_task.lua" \
        "http://127.0.0.1:${ports[$((i - 1))]}" >"$work/wrk.$i.txt" 2>&1 &
      wpids+=("$!")
    done
    for i in "${wpids[@]}"; do wait "$i" || die "wrk failed"; done
    cat "$work"/wrk.*.txt >>"$out/shared-$setup.txt"
    wait_terminal
    local done_tasks
    done_tasks=$(q "SELECT count(*) FROM lex_tasks WHERE status = 'SUCCEEDED'")
    for i in "${spids[@]}"; do stop_serve "$i"; done
    awk -v n="$done_tasks" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", n / (b - a)}'
  }
  echo "== $rounds rounds: exclusive, one shared, two shared ($workers workers each, wrk $conns connections in all), ${duration}s each"
  printf '%-6s %-10s %10s\n' round setup tasks/s
  declare -A got=()
  for r in $(seq "$rounds"); do
    for setup in exclusive shared shared2; do
      tps=$(run_setup "$setup")
      got[$setup]+="$tps "
      printf '%-6s %-10s %10s\n' "$r" "$setup" "$tps"
    done
  done
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  ex=$(m ${got[exclusive]}) sh=$(m ${got[shared]}) sh2=$(m ${got[shared2]})
  verdict() { awk -v v="$1" -v g="$2" 'BEGIN {print (v >= g ? "met" : "MISSED")}'; }
  echo "== summary (medians of $rounds rounds)"
  printf '%-40s %10s %10s %8s\n' figure value goal verdict
  printf '%-40s %10s %10s %8s\n' "exclusive tasks/s" "$ex" - -
  printf '%-40s %10s %10s %8s\n' "one shared process tasks/s" "$sh" - -
  printf '%-40s %10s %10s %8s\n' "two shared processes tasks/s" "$sh2" - -
  rs=$(awk -v a="$sh" -v b="$ex" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')
  printf '%-40s %10s %10s %8s\n' "shared / exclusive" "$rs" ">= 0.9" "$(verdict "$rs" 0.9)"
  printf '%-40s %10s %10s %8s\n' "two shared / one shared" \
    "$(awk -v a="$sh2" -v b="$sh" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')" - -
  exit 0
fi

fifo=$work/serve.out
mkfifo "$fifo"
setsid "$bin" serve --listen 127.0.0.1:0 --admin 127.0.0.1:0 --workers "$workers" --queue-capacity 128 \
  --max-words 100000 --sql-dsn "$dsn" >"$fifo" 2>>"$out/serve.err" &
serve_pid=$!
pids+=("$serve_pid")
exec {serve_fd}<"$fifo"
read -r line <&"$serve_fd" || die "serve did not start; see $out/serve.err"
port=${line#http=127.0.0.1:}
port=${port%% *}
echo

echo "== $rounds rounds: serve ($workers workers, wrk $conns connections) and pgbench ($workers clients), ${duration}s each"
printf '%-6s %-17s %10s %10s %9s %9s  %s\n' round run tasks/s req/s p99_ms refused% "rows after (by status)"
serve_tps=() pgx_tps=() pgp_tps=() pgs_tps=() ratio=() ratio_same=() serve_p99=() serve_refused=() serve_accepted=()
for r in $(seq "$rounds"); do
  # serve: load, then wait until no row is open.
  before=$(status_counts)
  t0=$(now)
  setsid wrk -t 2 -c "$conns" -d "${duration}s" --latency -s "$root/bench/post_task.lua" \
    "http://127.0.0.1:$port" >"$work/wrk.txt" 2>&1 || { cat "$work/wrk.txt" >&2; die "wrk failed"; }
  cat "$work/wrk.txt" >>"$out/serve-POST.txt"
  wait_terminal
  after=$(status_counts)
  res=$(grep '^RESULT ' "$work/wrk.txt" | tail -1)
  done_tasks=$(($(count_of SUCCEEDED "$after") - $(count_of SUCCEEDED "$before")))
  tps=$(awk -v n="$done_tasks" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", n / (b - a)}')
  p99=$(awk -v u="$(field p99_us "$res")" 'BEGIN {printf "%.2f", u / 1000}')
  refused=$(awk -v n="$(field refused "$res")" -v t="$(field requests "$res")" 'BEGIN {printf "%.3f", (t ? 100 * n / t : 0)}')
  # Creates answered 202 per second (wrk's ok count over its run time).
  accepted=$(awk -v n="$(field ok "$res")" -v s="$(field seconds "$res")" 'BEGIN {printf "%.1f", (s > 0 ? n / s : 0)}')
  serve_tps+=("$tps") serve_p99+=("$p99") serve_refused+=("$refused") serve_accepted+=("$accepted")
  printf '%-6s %-17s %10s %10.0f %9s %9s  %s\n' "$r" serve "$tps" "$(field rps "$res")" "$p99" "$refused" "$after"
  [[ "$(count_of FAILED "$after")" == "$(count_of FAILED "$before")" && "$(count_of CANCELED "$after")" == \
    "$(count_of CANCELED "$before")" ]] || echo "   (some tasks ended FAILED or CANCELED: before $before)"
  ((orphans == 0)) || echo "   ($orphans QUEUED row(s) of a create whose client went away during the insert)"

  # pgbench, the same statements per task.
  offset=$((r * 3))
  for variant in extended:pgbench_tasks.sql prepared:pgbench_tasks.sql simple:pgbench_tasks_compound.sql; do
    offset=$((offset + 1))
    mode=${variant%%:*} script=${variant#*:}
    # Simple mode writes values into the text as they are: strings go quoted.
    qt=""
    [[ $mode == simple ]] && qt="'"
    pgbench -n -M "$mode" -c "$workers" -j 2 -T "$duration" -f "$root/bench/$script" \
      -D n=$((offset * 100000000)) -D text="$qt$text$qt" -D queued="${qt}QUEUED$qt" -D running="${qt}RUNNING$qt" \
      -D succeeded="${qt}SUCCEEDED$qt" -D canceled="${qt}CANCELED$qt" -D words="$nwords" -D bytes=1024 \
      -D runes=1024 "$dsn" >"$work/pgbench.txt" 2>&1 || { cat "$work/pgbench.txt" >&2; die "pgbench failed"; }
    cat "$work/pgbench.txt" >>"$out/pgbench-$mode.txt"
    ptps=$(awk '/^tps = / {printf "%.1f", $3}' "$work/pgbench.txt")
    plat=$(awk '/^latency average = / {print $4}' "$work/pgbench.txt")
    printf '%-6s %-17s %10s %10s %9s %9s  %s\n' "$r" "pgbench-$mode" "$ptps" - "avg $plat" - "$(status_counts)"
    case $mode in
      extended)
        pgx_tps+=("$ptps")
        ratio+=("$(awk -v a="$tps" -v b="$ptps" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')")
        ;;
      prepared) pgp_tps+=("$ptps") ;;
      simple)
        pgs_tps+=("$ptps")
        ratio_same+=("$(awk -v a="$tps" -v b="$ptps" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')")
        ;;
    esac
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
forget "$serve_pid"
((status == 0)) || die "serve exited with status $status; see $out/serve.err"
echo

verdict() { awk -v v="$1" -v g="$2" 'BEGIN {print (v >= g ? "met" : "MISSED")}'; }
rt=$(m "${ratio[@]}")
echo "== summary (medians of $rounds rounds)"
printf '%-40s %10s %10s %8s\n' figure value goal verdict
printf '%-40s %10s %10s %8s\n' "serve tasks/s (end to end)" "$(m "${serve_tps[@]}")" - -
printf '%-40s %10s %10s %8s\n' "serve POST p99 ms" "$(m "${serve_p99[@]}")" - -
printf '%-40s %10s %10s %8s\n' "serve POST refused (503) %" "$(m "${serve_refused[@]}")" - -
printf '%-40s %10s %10s %8s\n' "serve creates accepted (202)/s" "$(m "${serve_accepted[@]}")" - -
printf '%-40s %10s %10s %8s\n' "pgbench -M extended tasks/s" "$(m "${pgx_tps[@]}")" - -
printf '%-40s %10s %10s %8s\n' "pgbench -M prepared tasks/s" "$(m "${pgp_tps[@]}")" - -
printf '%-40s %10s %10s %8s\n' "pgbench -M simple, compound tasks/s" "$(m "${pgs_tps[@]}")" - -
printf '%-40s %10s %10s %8s\n' "serve / pgbench-extended" "$rt" ">= 0.8" "$(verdict "$rt" 0.8)"
rs=$(m "${ratio_same[@]}")
printf '%-40s %10s %10s %8s\n' "serve / pgbench-simple (same round trips)" "$rs" ">= 0.8" "$(verdict "$rs" 0.8)"
