#!/usr/bin/env bash
# Builds the container fuzzers with clang (libFuzzer + ASan + UBSan) straight
# from the container sources, runs each for a bounded time, and merges the
# inputs that reached new coverage into its committed corpus,
# fuzz/corpus/<target>/.  A target that finds a fault leaves its input in
# build-fuzz/artifacts/<target>/ and makes the script fail.
#
#   fuzz/run.sh [seconds-per-target]      (default 30)
#
# The targets run side by side; each writes its log to build-fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
out=build-fuzz

scripts/install-deps.sh clang libclang-rt-14-dev

# Each target compiles the sources it needs; the allocation wrappers find no
# runtime through fuzz/no_runtime.cpp.
memory="Kiv__memory.cpp Kiv__malloc/Kiv__malloc.cpp fuzz/no_runtime.cpp"
hash_sources="PrivateHash/PrivateHash.cpp PrivateHash/PrivateHash32.cpp PrivateHash/HashTableRecords.cpp jenkinsHash_lookup3/jenkinsHash_lookup3.cpp"
declare -A sources=(
  [queue_fuzz]="PrivateQueue/PrivateQueue.cpp"
  [dynarray_fuzz]="DynArray/DynArray.cpp"
  [hash_fuzz]="$hash_sources"
  [hash32_fuzz]="$hash_sources"
  [collection_fuzz]="Kiv__collection.cpp"
)
# Inputs stay small: the scripts are one or two bytes per operation.
declare -A max_len=(
  [queue_fuzz]=256 [dynarray_fuzz]=256 [hash_fuzz]=384 [hash32_fuzz]=384 [collection_fuzz]=384
)
targets=(queue_fuzz dynarray_fuzz hash_fuzz hash32_fuzz collection_fuzz)

mkdir -p "$out/logs"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I. -IKiv__include)
pids=()
for t in "${targets[@]}"; do
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" "fuzz/$t.cpp" ${sources[$t]} $memory -o "$out/$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

run_one() {
  local t=$1 corpus="fuzz/corpus/$1" work="$out/work/$1" art="$out/artifacts/$1/"
  mkdir -p "$corpus" "$work" "$art"
  # New inputs go to the scratch folder; the committed corpus seeds the run.
  "$out/$t" -max_total_time="$secs" -max_len="${max_len[$t]}" -timeout=20 \
      -artifact_prefix="$art" -print_final_stats=1 "$work" "$corpus" \
      >"$out/logs/$t.log" 2>&1 || return 1
  # Keep only inputs that reach code the committed corpus does not.  Edges,
  # not hit counts, decide: counted hits would keep hundreds of near-copies,
  # while a run re-grows that variety from the edge-covering set in seconds.
  "$out/$t" -merge=1 -use_counters=0 -max_len="${max_len[$t]}" "$corpus" "$work" \
      >>"$out/logs/$t.log" 2>&1
}

declare -A running=()
for t in "${targets[@]}"; do
  run_one "$t" &
  running[$t]=$!
done
status=0
for t in "${targets[@]}"; do
  if wait "${running[$t]}"; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$out/logs/$t.log" | awk '{print $2}')
    echo "fuzz $t: ok, ${execs:-?} runs in ${secs}s, corpus $(find "fuzz/corpus/$t" -type f | wc -l) files"
  else
    status=1
    echo "fuzz $t: FAILED (log: $out/logs/$t.log, input: $out/artifacts/$t/)"
    tail -n 40 "$out/logs/$t.log"
  fi
done
exit $status
