#!/usr/bin/env bash
# Installs what is needed, builds the 64-bit Nubrel and runs it under Wine on
# the current X display. Without a display, run it on a private one:
#   tools/session.sh --screen 1280x800 tools/run.sh   (then watch it with x11vnc, or take screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset x64 >/dev/null
cmake --build --preset x64 -j"$(nproc)" --target nubrel
if [ -z "${DISPLAY:-}" ]; then
  echo "No X display: set DISPLAY, or run 'tools/session.sh tools/run.sh' for a private one." >&2
  exit 1
fi
exec wine build/x64/nubrel.exe
