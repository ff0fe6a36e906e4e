#!/usr/bin/env bash
# Installs what is needed, builds both builds (x64, x86) and runs every test of
# each, unit and end-to-end, in one CTest run over private desktops that it
# shares out: each test gets one to itself (Xvfb, openbox, a Wine prefix). The
# same run fuzzes the parsers of what Nubrel reads back, built natively in
# build/fuzz (tests/fuzz), each target for NUBREL_FUZZ_SECONDS (20) in each width.
#   tools/test.sh [CTEST ARGUMENTS...]     (for one part: tools/test.sh -R e2e.test_undo)
# NUBREL_DESKTOPS_COUNT sets how many desktops (half the cores, 2 to 8, unless told).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --tests
python3 tools/check_layers.py
builds=()
for preset in x64 x86; do
  { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j"$(nproc)"; } &
  builds+=($!)
done
{ cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 \
    -DNUBREL_FUZZ_SECONDS="${NUBREL_FUZZ_SECONDS:-20}" >/dev/null &&
  cmake --build build/fuzz -j"$(nproc)"; } &
builds+=($!)
for pid in "${builds[@]}"; do wait "$pid"; done

desktops=${NUBREL_DESKTOPS_COUNT:-$(( $(nproc) / 2 ))}
[ "$desktops" -ge 2 ] || desktops=2
[ -n "${NUBREL_DESKTOPS_COUNT:-}" ] || [ "$desktops" -le 8 ] || desktops=8
# One CTest run over the three build trees, so that both builds' tests share the
# desktops, which it takes from the file the session writes; put back plain after.
tools/session.sh --desktops "$desktops" bash -c 'status=0
  printf "set(CTEST_RESOURCE_SPEC_FILE \"%s\")\nsubdirs(\"x64\" \"x86\" \"fuzz\")\n" \
    "$NUBREL_DESKTOPS/resources.json" >build/CTestTestfile.cmake
  ctest --test-dir build -j "$0" --output-on-failure --no-tests=error "$@" || status=$?
  echo "subdirs(\"x64\" \"x86\" \"fuzz\")" >build/CTestTestfile.cmake
  exit $status' "$desktops" "$@"
