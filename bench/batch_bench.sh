#!/usr/bin/env bash
# Task overhead of the count mode's batch runner, side by side for several
# builds: `wordtally --batch` of TASKS texts "alpha" (--max-words 100
# --queue-capacity 128) with --workers 1 and --workers 128.
#
#   bench/batch_bench.sh BIN [BIN...]        default: build-rel/wordtally
#
# Per run: wall time, CPU time of all threads (user + system, from
# /usr/bin/time), context switches; CPU per task = CPU / TASKS (start-up
# included, about 3 ms). ROUNDS rounds; in each, every binary and worker
# count runs once, the order reversed every other round, so that a change of
# load falls on every command alike. The summary gives medians and, per
# binary, wall(128 workers) / wall(1 worker).
#
# Environment: TASKS [8192], ROUNDS [5].
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tasks=${TASKS:-8192}
rounds=${ROUNDS:-5}
bins=("$@")
((${#bins[@]} > 0)) || bins=("$root/build-rel/wordtally")
for b in "${bins[@]}"; do
  [[ -x "$b" ]] || { echo "batch_bench: $b is not an executable" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "batch_bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d /tmp/wordtally-batch-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
batch=$(python3 -c "import sys; print('|'.join(['alpha'] * int(sys.argv[1])))" "$tasks")

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$tasks texts \"alpha\", --max-words 100 --queue-capacity 128, $rounds rounds"
runs=()
for b in "${bins[@]}"; do for w in 1 128; do runs+=("$b $w"); done; done
for ((r = 0; r < rounds; r++)); do
  order=("${runs[@]}")
  if ((r % 2)); then
    order=()
    for ((i = ${#runs[@]} - 1; i >= 0; i--)); do order+=("${runs[i]}"); done
  fi
  for run in "${order[@]}"; do
    set -- $run
    out=$work/out
    /usr/bin/time -f "%e %U %S %c %w" -o "$work/time" "$1" --batch "$batch" --max-words 100 \
      --queue-capacity 128 --workers "$2" >"$out"
    [[ $(wc -l <"$out") == "$tasks" ]] || { echo "batch_bench: $1 gave $(wc -l <"$out") lines" >&2; exit 1; }
    read -r wall user sys invol vol <"$work/time"
    echo "$1 $2 $wall $user $sys $invol $vol" >>"$work/results"
    printf 'round %d  %-50s workers=%-3s wall %6.3f s  cpu %6.3f s  %6.1f us/task  switches %d\n' \
      "$((r + 1))" "$1" "$2" "$wall" "$(echo "$user + $sys" | bc -l)" \
      "$(echo "($user + $sys) * 1000000 / $tasks" | bc -l)" "$((invol + vol))"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== summary (medians of $rounds rounds)"
python3 - "$work/results" "$tasks" <<'EOF'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    b, w, wall, user, sys_, invol, vol = line.split()
    rows[(b, int(w))].append((float(wall), float(user) + float(sys_), int(invol) + int(vol)))
tasks = int(sys.argv[2])
print(f"{'binary':50} {'workers':>7} {'wall s':>8} {'cpu s':>8} {'us/task':>8} {'switches':>9}")
for (b, w), v in rows.items():
    wall = statistics.median(x[0] for x in v)
    cpu = statistics.median(x[1] for x in v)
    sw = statistics.median(x[2] for x in v)
    print(f"{b:50} {w:7} {wall:8.3f} {cpu:8.3f} {cpu * 1e6 / tasks:8.1f} {sw:9.0f}")
print()
for b in dict.fromkeys(k[0] for k in rows):
    one = statistics.median(x[0] for x in rows[(b, 1)])
    many = statistics.median(x[0] for x in rows[(b, 128)])
    print(f"{b}: wall(128 workers) / wall(1 worker) = {many / one:.2f}")
EOF
