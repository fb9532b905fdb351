#!/usr/bin/env bash
# Installs Kiv from an existing build directory into a temporary prefix, then
# builds the programs in this folder (a C program and the C++ merge sort
# example) against that prefix twice, through the CMake package and through
# pkg-config, and runs both builds.  The headers must be found both by name
# ("Kiv.h") and by place (<kiv/Kiv.h>).
#
#   tests/consumer/check_install.sh [build-dir]     (default: build)
#
# The build directory must be an ordinary (not sanitizer) build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
command -v pkg-config >/dev/null || "$root/scripts/install-deps.sh" pkg-config

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== consumer through find_package(Kiv)"
cmake -S "$here" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/kiv_consumer"
"$work/with-cmake/kiv_merge_sort" 2

echo "== consumer through pkg-config"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name kiv.pc -print -quit)")"
export PKG_CONFIG_PATH
libdir="$(pkg-config --variable=libdir kiv)"
# shellcheck disable=SC2046  # the flags are meant to split into words
cc -std=c11 -Wall -Wextra -o "$work/kiv_consumer_pc" "$here/consumer.c" \
  $(pkg-config --cflags --libs kiv kivpipes) -Wl,-rpath,"$libdir"
"$work/kiv_consumer_pc"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -o "$work/kiv_merge_sort_pc" "$root/examples/merge_sort.cpp" \
  $(pkg-config --cflags --libs kiv kivpipes) -Wl,-rpath,"$libdir"
"$work/kiv_merge_sort_pc" 2

echo "== every installed header by its place, as C11 and as C++17"
headers="$(cd "$prefix/include" && find kiv -name '*.h' | sort)"
for header in $headers; do echo "#include <$header>"; done >"$work/by_place.h"
echo '#include <kiv/kiv.hpp>' >"$work/by_place.hpp"
echo '#include <kiv/langlets/Pipes.hpp>' >>"$work/by_place.hpp"
# shellcheck disable=SC2046
cc -std=c11 -pedantic -Werror -Wall -Wextra -fsyntax-only -x c "$work/by_place.h" $(pkg-config --cflags kiv kivpipes)
# shellcheck disable=SC2046
c++ -std=c++17 -pedantic -Werror -Wall -Wextra -fsyntax-only -x c++ -include "$work/by_place.h" "$work/by_place.hpp" \
  $(pkg-config --cflags kiv kivpipes)
echo "$(echo "$headers" | wc -l) headers and the C++ layer: ok"
