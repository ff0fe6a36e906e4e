#!/usr/bin/env bash
# Installs what is needed, builds both builds (x64, x86) and runs every test of
# each, unit and end-to-end, inside one private display and Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --tests
for preset in x64 x86; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
done
tools/session.sh bash -c 'status=0
  for preset in x64 x86; do
    echo "== $preset"
    ctest --preset "$preset" || status=1
  done
  exit $status'
