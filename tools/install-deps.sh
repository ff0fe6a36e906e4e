#!/usr/bin/env bash
# Installs everything Nubrel needs to build and test on Debian 12: MinGW-w64,
# Wine (64- and 32-bit), Xvfb with openbox, xdotool, ImageMagick, CMake, GoogleTest.
set -euo pipefail
pkgs=(cmake make python3 googletest
      g++-mingw-w64-x86-64 g++-mingw-w64-i686
      nsis zip
      wine wine64 wine32:i386
      xvfb openbox xdotool x11-utils imagemagick)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
