#!/usr/bin/env bash
# Builds Kiv and runs the demo application.  Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh $(cat scripts/build-deps.txt)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kiv_demo
./build/examples/kiv_demo
