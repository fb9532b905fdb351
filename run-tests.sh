#!/usr/bin/env bash
# Builds Kiv and runs every test.  Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh $(cat scripts/build-deps.txt)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
