#!/usr/bin/env bash
# Runs the program under gdb, stops inside the slave and checks that the
# backtrace reaches the birth function and ends without an error.
set -u
program=$1
# LeakSanitizer cannot run under a debugger; the sanitizer build still must unwind.
out=$(gdb -batch -nx -ex 'set pagination off' \
      -ex 'set environment ASAN_OPTIONS detect_leaks=0:detect_stack_use_after_return=0' \
      -ex 'break stop_here_in_slave' -ex run -ex bt \
      -ex continue "$program" 2>&1)
echo "$out"
grep -q 'stop_here_in_slave' <<<"$out" || { echo "FAIL: did not stop in the slave"; exit 1; }
bt=$(sed -n '/^#0 /,/^$/p' <<<"$out" | grep '^#')
grep -q 'nested_call' <<<"$bt" || { echo "FAIL: caller frame missing"; exit 1; }
grep -q 'seed_birth_function' <<<"$bt" || { echo "FAIL: birth function not reached"; exit 1; }
if grep -qiE 'Backtrace stopped|corrupt|Cannot access memory' <<<"$out"; then
  echo "FAIL: the backtrace ended with an error"; exit 1
fi
grep -q 'exited normally' <<<"$out" || { echo "FAIL: program did not finish"; exit 1; }
echo "backtrace ok"
