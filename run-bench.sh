#!/usr/bin/env bash
# Builds Kiv in Release with its benchmarks and runs each benchmark program;
# every program ends with a table of Kiv's time over each peer's.  Installs
# what is missing first.  Arguments are passed on to every program (for
# example --benchmark_repetitions=15).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh $(cat scripts/build-deps.txt) $(cat scripts/bench-deps.txt)
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
for bench in build-bench/bench/*_bench; do
  echo "== ${bench##*/}"
  "$bench" "$@"
done
