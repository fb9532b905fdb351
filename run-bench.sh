#!/usr/bin/env bash
# Builds Kiv in Release with its benchmarks and runs each benchmark program;
# every program ends with a table of Kiv's figures beside each peer's, and
# this script ends with all of them in one table (kept in
# build-bench/bench-report.txt, its rows in bench-report.tsv).  Installs what is missing first.  Arguments
# are passed on to every program (for example --benchmark_repetitions=15).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh $(cat scripts/build-deps.txt) $(cat scripts/bench-deps.txt)
cmake --preset bench >/dev/null
# Only the benchmark programs (and what they link), so that they build
# whatever state the tests are in.
programs=()
for src in bench/*_bench.cpp; do programs+=("$(basename "$src" .cpp)"); done
cmake --build --preset bench -j 8 --target "${programs[@]}"

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
export KIV_BENCH_REPORT="$rows"
for program in "${programs[@]}"; do
  echo "== $program"
  "build-bench/bench/$program" "$@"
done

# Every program's rows: program, operation, kiv, peer, peer's figure, ratio,
# target, verdict.
[ -s "$rows" ] || exit 0
report=build-bench/bench-report.txt
cp "$rows" build-bench/bench-report.tsv
{
  echo "Kiv benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) processors," \
    "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  awk -F'\t' '
    { for (i = 1; i <= 8; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
      split("program|operation|kiv|peer|peer figure|ratio|target|met", head, "|")
      for (i = 1; i <= 8; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
      line = sprintf("%-*s  %-*s  %*s  %-*s  %*s  %*s  %-*s  %s", w[1], head[1], w[2], head[2], w[3], head[3],
                     w[4], head[4], w[5], head[5], w[6], head[6], w[7], head[7], head[8])
      print line
      gsub(/./, "-", line); print line
      for (r = 1; r <= NR; r++) {
        line = sprintf("%-*s  %-*s  %*s  %-*s  %*s  %*s  %-*s  %s", w[1], cell[r, 1], w[2], cell[r, 2],
                       w[3], cell[r, 3], w[4], cell[r, 4], w[5], cell[r, 5], w[6], cell[r, 6], w[7], cell[r, 7],
                       cell[r, 8])
        sub(/ +$/, "", line)
        print line
      }
    }' "$rows"
} >"$report"
echo
echo "== all programs"
cat "$report"
