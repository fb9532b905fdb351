#!/usr/bin/env bash
# Runs the program under gdb with the kiv commands auto-loaded from beside the
# library, stops it with slaves in every state and checks `kiv slaves` and
# `kiv bt` for each, then that the program still runs to its end (the
# registers that kiv bt borrows are given back).
# Arguments: the program, the library's folder, the sanitizer of the build.
set -u
program=$1 libdir=$2 sanitizer=${3:-}
command -v gdb >/dev/null || { echo "SKIP: gdb is not installed"; exit 77; }
# Sanitizer builds switch fibers through the sanitizers' own calls, and ASan
# moves frames to fake stacks: the frames differ, so only the default build's
# are checked.
[ -z "$sanitizer" ] || { echo "SKIP: gdb commands are checked in the default build only"; exit 77; }
out=$(gdb -batch -nx -iex "add-auto-load-safe-path $libdir" -ex 'set pagination off' \
      -ex 'break stop_with_slaves_suspended' -ex run -ex 'kiv slaves' \
      -ex 'python import re; [gdb.execute("kiv bt " + n) for n in re.findall(r"^slave (\d+) ", gdb.execute("kiv slaves", to_string=True), re.M)]' \
      -ex 'bt 1' -ex continue "$program" 2>&1)
echo "$out"
fail() { echo "FAIL: $1"; exit 1; }
grep -q '^slave 0  process 0  seed     suspended, last request: language request to language 0x50495045 (pipes_handle_join)$' <<<"$out" \
  || fail "the seed waiting in its join is not listed"
receiver=$(sed -n 's/^slave \([0-9]*\)  process 0  generic  suspended, last request: .*(pipes_handle_receive)$/\1/p' <<<"$out")
[ -n "$receiver" ] || fail "the slave waiting in a receive is not listed"
grep -Eq '^slave [0-9]+  process 0  generic  running on core 0 \(thread [0-9]+\)$' <<<"$out" || fail "the running slave is not listed"
grep -Eq '^slave [0-9]+  process 0  generic  ready in language 0x50495045$' <<<"$out" || fail "the ready slave is not listed"
# The frames printed under each slave's heading.
frames_of() { sed -n "/^slave $1[ ,]/,/^slave /p" <<<"$out" | grep '^#'; }
frames_of "$receiver" | grep -q 'wait_in_receive' || fail "the receiver's frames lack wait_in_receive"
frames_of "$receiver" | grep -q 'startUpBirthFn' || fail "the receiver's frames do not reach its birth"
frames_of 0 | grep -q 'seed_fn' || fail "the seed's frames lack seed_fn"
grep -Eq '^slave [0-9]+ is running on core 0, thread [0-9]+:$' <<<"$out" || fail "kiv bt of the running slave"
grep -q '^slave [0-9]* has not started yet: it will run pipes_slave_birth$' <<<"$out" || fail "kiv bt of the unstarted slave"
grep -qiE 'Backtrace stopped|corrupt|Cannot access memory|Python Exception' <<<"$out" && fail "an error was printed"
tail -n 4 <<<"$out" | grep -q '^#0  stop_with_slaves_suspended' || fail "the thread's own frames were not restored"
grep -q 'exited normally' <<<"$out" || fail "the program did not finish"
echo "kiv commands ok"
