#!/usr/bin/env bash
# Installs Kiv from an existing build directory into a temporary prefix, then
# builds the program in this folder against that prefix twice, through the
# CMake package and through pkg-config, and runs both builds.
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

echo "== consumer through pkg-config"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name kiv.pc -print -quit)")"
export PKG_CONFIG_PATH
libdir="$(pkg-config --variable=libdir kiv)"
# shellcheck disable=SC2046  # the flags are meant to split into words
cc -std=c11 -Wall -Wextra -o "$work/kiv_consumer_pc" "$here/consumer.c" \
  $(pkg-config --cflags --libs kiv kivpipes) -Wl,-rpath,"$libdir"
"$work/kiv_consumer_pc"
