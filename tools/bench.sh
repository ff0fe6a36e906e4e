#!/usr/bin/env bash
# Builds and runs the benchmark in a private display large enough for a
# 3840 by 2160 canvas, for both builds, and prints its tables.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
for preset in ${*:-x64 x86}; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target nubrel_bench >/dev/null
done
tools/session.sh --screen 4096x2400 bash -c 'for preset in '"${*:-x64 x86}"'; do
  echo "== $preset"; wine "build/$preset/nubrel_bench.exe"; done'
