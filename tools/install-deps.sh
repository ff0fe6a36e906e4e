#!/usr/bin/env bash
# Installs everything Nubrel needs to build and run on Debian 12: MinGW-w64,
# Wine (64- and 32-bit), Xvfb with openbox, xdotool, ImageMagick, CMake,
# GoogleTest, and TigerVNC's Xvnc with xauth, websockify and noVNC for a display
# shown in a browser. With --tests, also what the tests need: Chromium, its
# WebDriver and Selenium for Python, xinput (the browser test records the X
# server's button events), strace (the flush test traces the program), and clang
# with libFuzzer and the 32-bit C and C++ libraries for the native fuzz build
# (tests/fuzz). With --charts, what tools/charts.py draws the benchmark's charts
# with: matplotlib.
#   tools/install-deps.sh [--tests | --charts]
set -euo pipefail
pkgs=(cmake make python3 googletest
      g++-mingw-w64-x86-64 g++-mingw-w64-i686
      nsis zip
      wine wine64 wine32:i386
      xvfb openbox xdotool x11-utils imagemagick
      tigervnc-standalone-server tigervnc-tools xauth websockify novnc)
case "${1:-}" in
  --tests) pkgs+=(chromium chromium-driver python3-selenium xinput strace
                 clang-14 libclang-rt-14-dev libfuzzer-14-dev libc6-dev-i386 lib32gcc-12-dev lib32stdc++-12-dev) ;;
  --charts) pkgs+=(python3-matplotlib) ;;
  "") ;;
  *) echo "usage: $0 [--tests | --charts]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Missing packages: ${missing[*]}. Install them as root, or run this as root." >&2; exit 1; }
  SUDO=sudo
fi
fail() { echo "Could not install ${missing[*]} from Debian's packages (see apt-get's messages above)." >&2; exit 1; }
$SUDO dpkg --add-architecture i386 || fail
$SUDO apt-get update -qq || fail
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || fail
