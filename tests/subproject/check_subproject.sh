#!/usr/bin/env bash
# Builds the project in this folder, which adds Kiv's source tree as a
# subdirectory, runs its program, and checks that the options Kiv builds
# itself with are on Kiv's compile lines and on none of the project's own.
#
#   tests/subproject/check_subproject.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake -S "$here" -B "$work" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$work" -j 8 >/dev/null

echo "== Kiv as a subdirectory"
"$work/kiv_subproject"

# One compile line per source.
line_of() { grep -E "\"command\": .*/$1\"" "$work/compile_commands.json"; }
kiv_line="$(line_of Kiv\\.cpp)"
own_line="$(line_of consumer/consumer\\.c)"
status=0
for option in -Wall -Wextra -fno-omit-frame-pointer -fvisibility=hidden -DKIV_SLAVE_STACK_BYTES; do
  if ! grep -q -- "$option" <<<"$kiv_line"; then
    echo "Kiv's own sources are built without $option"
    status=1
  fi
  if grep -q -- "$option" <<<"$own_line"; then
    echo "the project's own program is built with Kiv's $option"
    status=1
  fi
done
[ $status -eq 0 ] && echo "Kiv's options stay on Kiv's targets"
exit $status
