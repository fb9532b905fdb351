#!/usr/bin/env bash
# Runs each command line given (one per argument, words split as the shell
# does) under Valgrind memcheck: any error, and any block definitely or
# indirectly lost, fails.
set -euo pipefail
# Valgrind does not see the kernel's writes through io_uring.
export KIV_IO="${KIV_IO:-threads}"
for cmd in "$@"; do
  echo "== memcheck: $cmd"
  # shellcheck disable=SC2086
  valgrind --quiet --error-exitcode=3 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect $cmd >/dev/null
done
echo "memcheck: all clean"
