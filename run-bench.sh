#!/usr/bin/env bash
# Builds Kiv in Release with its benchmarks and runs each benchmark program;
# every program ends with a table of Kiv's time over each peer's.  Installs
# what is missing first.  Arguments are passed on to every program (for
# example --benchmark_repetitions=15).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh $(cat scripts/build-deps.txt) $(cat scripts/bench-deps.txt)
cmake --preset bench >/dev/null
# Only the benchmark programs (and what they link), so that they build
# whatever state the tests are in.
programs=()
for src in bench/*_bench.cpp; do programs+=("$(basename "$src" .cpp)"); done
cmake --build --preset bench -j "$(nproc)" --target "${programs[@]}"
for program in "${programs[@]}"; do
  echo "== $program"
  "build-bench/bench/$program" "$@"
done
