#!/usr/bin/env bash
# Side by side: wordtally's count mode and `wc -w -m -c` on the same 64 KiB
# files (an English prose file of about 12000 words and a multilingual one),
# wall time per run, median and p90, measured with hyperfine (no shell).
#
#   bench/compare_wc.sh [BINARY...]      default: build-rel/wordtally
#
# Every binary given is measured against wc in the same rounds, so a second
# build (another allocator, other link flags) can be compared in one go.
# Environment:
#   RUNS=300     runs per command and file, split over ROUNDS rounds
#   ROUNDS=6     rounds; the command order alternates from round to round, so
#                a change in machine load falls on every command alike
#   WARMUP=20    warm-up runs per command in the first round (3 in later ones)
#   KEEP=DIR     keep the generated files and hyperfine's JSON in DIR
# Variables such as MALLOC_CONF are passed on to every command run.
#
# Build the binary first:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DWORDTALLY_TESTS=OFF
#   ninja -C build-rel wordtally
# hyperfine comes with `WORDTALLY_SETUP_BENCH=1 scripts/setup`.
set -euo pipefail
export LC_ALL=C.UTF-8

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-300}
rounds=${ROUNDS:-6}
warmup=${WARMUP:-20}
size=65536

bins=("$@")
((${#bins[@]} > 0)) || bins=("$root/build-rel/wordtally")
for b in "${bins[@]}"; do
  [[ -x "$b" ]] || { echo "compare_wc: $b is not an executable; build it first (see the header)" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "compare_wc: hyperfine is missing (WORDTALLY_SETUP_BENCH=1 scripts/setup)" >&2; exit 2; }
wc_bin=$(command -v wc)

if [[ -n "${KEEP:-}" ]]; then
  work=$KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/wordtally-compare-wc.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

# Writes exactly $size bytes of generated text: words drawn by a fixed
# pseudo-random sequence from the vocabulary, sentences of 6 to 17 words,
# a blank line every 6 sentences; ASCII blanks pad the end so that no
# multi-byte character is cut.
generate() {
  local vocabulary=$1 separators=$2
  LC_ALL=C awk -v size="$size" -v vocab="$vocabulary" -v seps="$separators" '
    function rnd(n) { seed = (seed * 1103515245 + 12345) % 2147483648; return int(seed / 65536) % n }
    BEGIN {
      seed = 42
      nw = split(vocab, w, " ")
      ns = split(seps, s, ",")
      out = ""; len = 0; sentence = 0
      for (;;) {
        k = 6 + rnd(12)
        line = ""
        for (i = 0; i < k; i++) {
          word = w[1 + rnd(nw)]
          if (i == 0) word = toupper(substr(word, 1, 1)) substr(word, 2)
          line = line (i ? s[1 + rnd(ns)] : "") word
        }
        line = line ". "
        if (++sentence % 6 == 0) line = line "\n\n"
        if (len + length(line) > size - 1) break
        out = out line; len += length(line)
      }
      while (len < size - 1) { out = out " "; len++ }
      printf "%s\n", out
    }'
}

prose_words="the of and to in a is that for it as was with be by on not he this are or his from at which but have an they you were her she there been one all we their has would when if so no will more can who out said what up its about into than them only other time new some could these two may first then do any like my now over such our man me even most made after also did many before must through back years where much your way well down should because each just those people how too little state good very make world still own see men work long get here between both life being under never day same another know while last might us great old year off come since against go came right used take three river morning kitchen window history country problem government question children evening mountain language building garden important different following something together without remember another however because thought through nothing everything understand beautiful"
multi_words="the world Straße über Mädchen größer café naïve résumé élève façade мир слово город время жизнь дело любовь κόσμος λόγος θάλασσα ήλιος 世界 言葉 時間 東京 日本語 学校 先生 中文 你好 北京 한국어 사람 시간 سلام كتاب مدرسة שלום ספר नमस्ते भाषा 🙂 🌍 ✓ Ωmega ﬁle"
generate "$prose_words" " , , , , , , ,	" >"$work/prose.txt"
generate "$multi_words" " , , , , ,$(printf '\u00a0'),$(printf '\u3000'),$(printf '\u2009')" >"$work/multilingual.txt"

# Both programs must agree on bytes and code points before their times mean anything.
for f in prose multilingual; do
  file="$work/$f.txt"
  for b in "${bins[@]}"; do
    ours=$("$b" --file "$file" --max-words 100000)
    read -r wcw wcm wcc _ < <("$wc_bin" -w -m -c "$file")
    echo "$f.txt: $(basename "$b"): $ours | wc: words=$wcw chars=$wcm bytes=$wcc"
    [[ "$ours" == *"bytes=$wcc runes=$wcm" ]] || { echo "compare_wc: byte or code point counts differ" >&2; exit 1; }
  done
done

# The run times of one command from hyperfine's JSON files (pretty-printed:
# one "command" line per result, then its "times" array one number a line).
times_of() {
  awk -v cmd="\"command\": \"$1\"," '
    index($0, "\"command\":") { mine = (index($0, cmd) > 0) }
    /"times": \[/ { in_times = 1; next }
    in_times && /\]/ { in_times = 0 }
    in_times && mine { gsub(/[ ,]/, ""); print }' "${@:2}"
}

# Median and p90 (nearest rank) of the run times of one command.
summarize() {
  times_of "$1" "$work"/round-*-"$2".json |
    sort -g | awk '{ t[NR] = $1 } END {
      med = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      p90 = t[int(0.9 * NR + 0.999999)]
      printf "%8.3f ms %8.3f ms %6d\n", med * 1000, p90 * 1000, NR
    }'
}

per_round=$(((runs + rounds - 1) / rounds))
for f in prose multilingual; do
  file="$work/$f.txt"
  cmds=()
  for b in "${bins[@]}"; do cmds+=("$b --file $file --max-words 100000"); done
  cmds+=("$wc_bin -w -m -c $file")
  for ((r = 0; r < rounds; r++)); do
    order=("${cmds[@]}")
    if ((r % 2)); then  # reverse the order every other round
      order=()
      for ((i = ${#cmds[@]} - 1; i >= 0; i--)); do order+=("${cmds[i]}"); done
    fi
    w=$warmup
    ((r == 0)) || w=3
    hyperfine -N --style none --warmup "$w" --runs "$per_round" --export-json "$work/round-$r-$f.json" \
      "${order[@]}" >/dev/null
  done
  echo
  echo "$f.txt ($size bytes), $((per_round * rounds)) runs each, LC_ALL=$LC_ALL${MALLOC_CONF:+, MALLOC_CONF=$MALLOC_CONF}"
  printf '%-44s %11s %11s %6s\n' command median p90 runs
  for c in "${cmds[@]}"; do
    label=${c/$work\//}
    label=${label/$root\//}
    printf '%-44s %s\n' "$label" "$(summarize "$c" "$f")"
  done
done
