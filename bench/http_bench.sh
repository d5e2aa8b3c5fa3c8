#!/usr/bin/env bash
# Side-by-side HTTP benchmark of `wordtally serve` (in memory) and nginx on
# 127.0.0.1. Not a test: it prints figures and checks them against the goals.
#
#   bench/http_bench.sh            build-rel/wordtally, 3 rounds of 10 s runs
#   BASE_BIN=other/wordtally bench/http_bench.sh   also an earlier build, in
#                                  the same rounds (before/after figures)
#
# Each round runs wrk (CONNS connections, THREADS threads, DURATION seconds,
# --latency) three times, one after the other:
#   nginx GET   nginx (2 worker processes, access_log off) answering the
#               same task document with `return 200` and application/json
#   serve GET   GET /tasks/task[0] of a finished task
#   serve POST  POST /tasks of a 1 KB text (--workers 2 --queue-capacity 128)
# With BASE_BIN, each round also runs "base GET" and "base POST" against a
# `serve` of that binary. Rounds interleave the runs, so that load from
# elsewhere on the machine hits them alike; the summary gives the median of
# the rounds.
# Then, on a fresh `serve` each time: VmRSS right after start, and the RSS
# growth with IDLE_CONNS idle keep-alive connections (each sent one GET);
# the same growth for nginx (its workers' RSS summed) for comparison.
#
# Environment (defaults in brackets):
#   WORDTALLY_BIN [build-rel/wordtally]  the binary (build it Release)
#   BASE_BIN [none]  an earlier build measured beside it (throughput only)
#   DURATION [10]  CONNS [32]  THREADS [1]  ROUNDS [3]  IDLE_CONNS [2000]
#   PIN [1]        1: servers on CPU 0, wrk and the idle client on CPU 1;
#                  0: no pinning
#   OUT [a new /tmp/wordtally-http-bench.XXXXXX]  where raw outputs are kept
#
# Needs wrk, nginx, curl, python3 (scripts/setup with WORDTALLY_SETUP_BENCH=1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${WORDTALLY_BIN:-$root/build-rel/wordtally}
base_bin=${BASE_BIN:-}
duration=${DURATION:-10}
conns=${CONNS:-32}
threads=${THREADS:-1}
rounds=${ROUNDS:-3}
idle_conns=${IDLE_CONNS:-2000}
pin=${PIN:-1}
out=${OUT:-$(mktemp -d /tmp/wordtally-http-bench.XXXXXX)}
mkdir -p "$out"
export WT_BENCH_DIR=$root/bench

die() {
  echo "http_bench: $*" >&2
  exit 1
}

for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || die "$tool is missing (WORDTALLY_SETUP_BENCH=1 scripts/setup)"
done
[[ -z "$base_bin" || -x "$base_bin" ]] || die "BASE_BIN=$base_bin is not an executable"
[[ -x "$bin" ]] || die "$bin is missing; build it: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel wordtally"
# 2000 connections on each side, plus slack.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# Each server and each client runs in a session (and so a scheduler
# autogroup) of its own: under load from other sessions each then gets the
# same fair share, whatever its number of threads.
if [[ "$pin" == 1 ]]; then
  server_cpu=(setsid taskset -c 0)
  client_cpu=(setsid taskset -c 1)
else
  server_cpu=(setsid)
  client_cpu=(setsid)
fi
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/wordtally-http-bench-run.XXXXXX)
chmod 755 "$work"
pids=()
# Forgets a process that has ended and been waited for, so that cleanup
# never signals a pid the system may have given to another process.
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [[ "$p" == "$1" ]] || keep+=("$p"); done
  pids=("${keep[@]}")
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP PIPE

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Sum of the RSS of nginx's worker processes (children of the master).
nginx_workers_rss_kib() {
  local sum=0 c
  for c in $(pgrep -P "$1"); do sum=$((sum + $(rss_kib "$c"))); done
  echo "$sum"
}

# CPU time (user + system, in clock ticks) used so far by a process and its
# children that are alive (nginx's workers).
cpu_ticks() {
  local sum=0 p
  for p in "$1" $(pgrep -P "$1"); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$sum"
}

# Starts `serve` (of BIN, by default the binary measured); sets serve_pid,
# serve_port and serve_fd.
serve_seq=0
start_serve() {
  serve_seq=$((serve_seq + 1))
  local fifo=$work/serve$serve_seq.out line
  mkfifo "$fifo"
  "${server_cpu[@]}" "${1:-$bin}" serve --listen 127.0.0.1:0 --admin 127.0.0.1:0 --workers 2 --queue-capacity 128 \
    --max-words 100000 >"$fifo" 2>>"$out/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  exec {serve_fd}<"$fifo"
  read -r line <&"$serve_fd" || die "serve did not start; see $out/serve.err"
  serve_port=${line#http=127.0.0.1:}
  serve_port=${serve_port%% *}
}

stop_serve() {
  kill -TERM "$serve_pid"
  local status=0
  wait "$serve_pid" || status=$?
  forget "$serve_pid"
  exec {serve_fd}<&-
  ((status == 0)) || die "serve exited with status $status; see $out/serve.err"
}

# POSTs a small task and waits until its document is final; prints it.
seed_task() {
  local port=$1 doc i
  curl -sf -X POST -H 'Content-Type: application/json' -d '{"text":"hello wordtally bench"}' \
    "http://127.0.0.1:$port/tasks" >/dev/null || die "seed POST failed"
  for i in $(seq 100); do
    doc=$(curl -sfg "http://127.0.0.1:$port/tasks/task[0]") || die "seed GET failed"
    if [[ "$doc" == *SUCCEEDED* ]]; then
      echo "$doc"
      return
    fi
    sleep 0.05
  done
  die "the seed task did not finish: $doc"
}

# Opens the idle connections; sets idle_pid once all of them got an answer.
open_idle() {
  local port=$1 fifo=$work/idle.$RANDOM line
  mkfifo "$fifo"
  "${client_cpu[@]}" python3 "$root/bench/idle_conns.py" "$port" "$idle_conns" '/tasks/task[0]' >"$fifo" &
  idle_pid=$!
  pids+=("$idle_pid")
  exec {idle_fd}<"$fifo"
  read -r line <&"$idle_fd" || die "the idle client failed"
  [[ "$line" == "ready $idle_conns" ]] || die "the idle client said: $line"
}

close_idle() {
  kill "$idle_pid"
  wait "$idle_pid" 2>/dev/null || true
  forget "$idle_pid"
  exec {idle_fd}<&-
}

# Runs wrk against the server of pid SERVER; appends its output to
# $out/NAME.txt and prints its RESULT line with the server's CPU seconds.
run_wrk() {
  local name=$1 port=$2 script=$3 server=$4 log t0 t1
  log=$(mktemp "$work/wrk.XXXXXX")
  t0=$(cpu_ticks "$server")
  "${client_cpu[@]}" wrk -t "$threads" -c "$conns" -d "${duration}s" --latency -s "$root/bench/$script" \
    "http://127.0.0.1:$port" >"$log" 2>&1 || { cat "$log" >&2; die "wrk failed"; }
  t1=$(cpu_ticks "$server")
  cat "$log" >>"$out/$name.txt"
  echo "$(grep '^RESULT ' "$log" | tail -1) server_cpu_s=$(awk -v d=$((t1 - t0)) -v h="$clk_tck" 'BEGIN {printf "%.2f", d / h}')"
}

field() { # field NAME "RESULT ..." -> value
  local kv
  for kv in $2; do
    if [[ "$kv" == "$1="* ]]; then
      echo "${kv#*=}"
      return
    fi
  done
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

echo "== machine"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
echo "kernel: $(uname -r); $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2); $(nginx -v 2>&1)"
echo "pinning: $([[ "$pin" == 1 ]] && echo 'servers CPU 0, load generator CPU 1' || echo none)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "raw outputs: $out"

# --- the figures of one `serve` --------------------------------------------
start_serve
idle_rss_first=$(rss_kib "$serve_pid")
doc=$(seed_task "$serve_port")
if [[ -n "$base_bin" ]]; then
  main_pid=$serve_pid main_port=$serve_port main_fd=$serve_fd
  start_serve "$base_bin"
  base_pid=$serve_pid base_port=$serve_port base_fd=$serve_fd
  [[ "$(seed_task "$base_port")" == "$doc" ]] || die "the base build answers another task document"
  serve_pid=$main_pid serve_port=$main_port serve_fd=$main_fd
fi

# --- nginx ----------------------------------------------------------------
nginx_port=$(free_port)
# nginx's string escapes: backslash and single quote.
nginx_doc=$(printf '%s' "$doc" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")
cat >"$work/nginx.conf" <<EOF
# Generated by bench/http_bench.sh.
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx_body;
  # Keep connections like serve does (nginx closes after 1000 by default).
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location /tasks/ {
      default_type application/json;
      return 200 '$nginx_doc\n';
    }
  }
}
EOF
cp "$work/nginx.conf" "$out/nginx.conf"
"${server_cpu[@]}" nginx -p "$work" -c "$work/nginx.conf" 2>>"$out/nginx.err" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  curl -sfg "http://127.0.0.1:$nginx_port/tasks/task[0]" -o /dev/null && break
  sleep 0.05
done
[[ "$(curl -sfg "http://127.0.0.1:$nginx_port/tasks/task[0]")" == "$doc" ]] ||
  die "nginx does not answer the task document; see $out/nginx.err"
echo "task document (both): $doc"
echo

# --- throughput rounds ------------------------------------------------------
echo "== wrk: $threads threads, $conns connections, ${duration}s per run, $rounds rounds"
echo "   (req/cpu-s: requests per CPU second the server used, all its threads or workers)"
printf '%-6s %-11s %9s %9s %9s %9s %9s %6s\n' round run req/s p50_ms p99_ms req/cpu-s refused% other
declare -A rps p99 eff
sp_refused=() get_ratio=() post_ratio=() get_eff_ratio=() post_eff_ratio=() get_p99_ratio=()
bp_refused=() base_get_ratio=() base_post_ratio=()
round_runs=("nginx-GET $nginx_port get_task.lua $nginx_pid" "serve-GET $serve_port get_task.lua $serve_pid"
  "serve-POST $serve_port post_task.lua $serve_pid")
if [[ -n "$base_bin" ]]; then
  round_runs+=("base-GET $base_port get_task.lua $base_pid" "base-POST $base_port post_task.lua $base_pid")
fi
for r in $(seq "$rounds"); do
  for run in "${round_runs[@]}"; do
    set -- $run
    res=$(run_wrk "$1" "$2" "$3" "$4")
    requests=$(field requests "$res")
    rps[$1,$r]=$(field rps "$res")
    p50=$(awk -v u="$(field p50_us "$res")" 'BEGIN {printf "%.2f", u / 1000}')
    p99[$1,$r]=$(awk -v u="$(field p99_us "$res")" 'BEGIN {printf "%.2f", u / 1000}')
    eff[$1,$r]=$(awk -v n="$requests" -v c="$(field server_cpu_s "$res")" 'BEGIN {printf "%.0f", (c > 0 ? n / c : 0)}')
    refused=$(awk -v n="$(field refused "$res")" -v t="$requests" 'BEGIN {printf "%.3f", (t ? 100 * n / t : 0)}')
    other=$(($(field other "$res") + $(field sock_errors "$res")))
    printf '%-6s %-11s %9.0f %9s %9s %9s %9s %6s\n' "$r" "$1" "${rps[$1,$r]}" "$p50" "${p99[$1,$r]}" "${eff[$1,$r]}" \
      "$refused" "$other"
    [[ "$1" == serve-POST ]] && sp_refused+=("$refused")
    [[ "$1" == base-POST ]] && bp_refused+=("$refused")
  done
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }
  get_ratio+=("$(ratio "${rps[serve-GET,$r]}" "${rps[nginx-GET,$r]}")")
  post_ratio+=("$(ratio "${rps[serve-POST,$r]}" "${rps[serve-GET,$r]}")")
  get_eff_ratio+=("$(ratio "${eff[serve-GET,$r]}" "${eff[nginx-GET,$r]}")")
  get_p99_ratio+=("$(ratio "${p99[serve-GET,$r]}" "${p99[nginx-GET,$r]}")")
  post_eff_ratio+=("$(ratio "${eff[serve-POST,$r]}" "${eff[serve-GET,$r]}")")
  if [[ -n "$base_bin" ]]; then
    base_get_ratio+=("$(ratio "${rps[base-GET,$r]}" "${rps[nginx-GET,$r]}")")
    base_post_ratio+=("$(ratio "${rps[base-POST,$r]}" "${rps[base-GET,$r]}")")
  fi
done
busy_rss=$(rss_kib "$serve_pid")
stop_serve
if [[ -n "$base_bin" ]]; then
  serve_pid=$base_pid serve_fd=$base_fd
  stop_serve
fi

m() { printf '%s\n' "$@" | median; }
# Median over the rounds of one figure of one run.
mr() {
  local -n table=$1
  local vals=() r
  for r in $(seq "$rounds"); do vals+=("${table[$2,$r]}"); done
  m "${vals[@]}"
}
echo

# --- memory ------------------------------------------------------------------
echo "== memory ($idle_conns idle keep-alive connections, each after one GET)"
idle_rss=() per_conn=()
for r in $(seq "$rounds"); do
  start_serve
  idle_rss+=("$(rss_kib "$serve_pid")")
  seed_task "$serve_port" >/dev/null
  before=$(rss_kib "$serve_pid")
  open_idle "$serve_port"
  after=$(rss_kib "$serve_pid")
  close_idle
  stop_serve
  per_conn+=("$(awk -v a="$after" -v b="$before" -v n="$idle_conns" 'BEGIN {printf "%.2f", (a - b) / n}')")
  echo "serve round $r: RSS at start ${idle_rss[-1]} KiB, before ${before} KiB, with connections ${after} KiB"
done
before=$(nginx_workers_rss_kib "$nginx_pid")
open_idle "$nginx_port"
after=$(nginx_workers_rss_kib "$nginx_pid")
close_idle
nginx_per_conn=$(awk -v a="$after" -v b="$before" -v n="$idle_conns" 'BEGIN {printf "%.2f", (a - b) / n}')
echo "nginx workers: before ${before} KiB, with connections ${after} KiB"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# --- summary -----------------------------------------------------------------
irss=$(m "${idle_rss[@]}" "$idle_rss_first")
pc=$(m "${per_conn[@]}")
verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN {ok = op == ">=" ? v >= g : op == "<" ? v < g : v <= g; print ok ? "met" : "MISSED"}'; }
gr=$(m "${get_ratio[@]}") pr=$(m "${post_ratio[@]}") ger=$(m "${get_eff_ratio[@]}") per=$(m "${post_eff_ratio[@]}")
gp99=$(m "${get_p99_ratio[@]}")
refused=$(m "${sp_refused[@]}")
echo "== summary (medians of $rounds rounds; ratios are medians of the per-round ratios)"
printf '%-34s %11s %9s %11s %10s\n' run req/s p99_ms req/cpu-s refused%
summary_runs=(nginx-GET serve-GET serve-POST)
[[ -n "$base_bin" ]] && summary_runs+=(base-GET base-POST)
for run in "${summary_runs[@]}"; do
  shown=-
  [[ $run == serve-POST ]] && shown=$refused
  [[ $run == base-POST ]] && shown=$(m "${bp_refused[@]}")
  printf '%-34s %11.0f %9s %11s %10s\n' "$run" "$(mr rps $run)" "$(mr p99 $run)" "$(mr eff $run)" "$shown"
done
echo
printf '%-34s %11s %11s %8s\n' figure value goal verdict
printf '%-34s %11s %11s %8s\n' "serve GET / nginx GET, req/s" "$gr" ">= 1.0" "$(verdict "$gr" 1.0 '>=')"
printf '%-34s %11s %11s %8s\n' "serve GET / nginx GET, p99" "$gp99" "<= 1.0" "$(verdict "$gp99" 1.0 '<=')"
printf '%-34s %11s %11s %8s\n' "serve POST / serve GET, req/s" "$pr" ">= 0.5" "$(verdict "$pr" 0.5 '>=')"
printf '%-34s %11s %11s %8s\n' "POST refused (503) %" "$refused" "< 1" "$(verdict "$refused" 1 '<')"
printf '%-34s %11s %11s %8s\n' "serve idle RSS KiB" "$irss" "<= 16384" "$(verdict "$irss" 16384 '<=')"
printf '%-34s %11s %11s %8s\n' "serve KiB per idle connection" "$pc" "<= 32" "$(verdict "$pc" 32 '<=')"
printf '%-34s %11s %11s %8s\n' "serve GET / nginx GET, req/cpu-s" "$ger" "-" "-"
printf '%-34s %11s %11s %8s\n' "serve POST / serve GET, req/cpu-s" "$per" "-" "-"
printf '%-34s %11s %11s %8s\n' "nginx KiB per idle connection" "$nginx_per_conn" "-" "-"
printf '%-34s %11s %11s %8s\n' "serve RSS after the wrk rounds KiB" "$busy_rss" "-" "-"
if [[ -n "$base_bin" ]]; then
  printf '%-34s %11s %11s %8s\n' "base GET / nginx GET, req/s" "$(m "${base_get_ratio[@]}")" "-" "-"
  printf '%-34s %11s %11s %8s\n' "base POST / base GET, req/s" "$(m "${base_post_ratio[@]}")" "-" "-"
  printf '%-34s %11s %11s %8s\n' "base POST refused (503) %" "$(m "${bp_refused[@]}")" "-" "-"
fi
