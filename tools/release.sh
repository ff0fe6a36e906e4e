#!/usr/bin/env bash
# Builds both programs in release mode and writes what a Windows user downloads:
#   tools/release.sh [OUTDIR]      (default dist/)
# nubrel-VERSION-x64.zip and -x86.zip (the program and a read-me),
# nubrel-VERSION-setup.exe (the installer) and SHA256SUMS for the three.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-dist}
tools/install-deps.sh
for preset in x64 x86; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target nubrel
done
# Written by CMake from the project version, like the version block.
version=$(cat build/x64/generated/version.txt)
[ "$version" = "$(cat build/x86/generated/version.txt)" ] || { echo "x64 and x86 builds differ in version" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d /tmp/nubrel-release.XXXXXX)
trap 'rm -rf "$stage"' EXIT
x64=nubrel-$version-x64.zip x86=nubrel-$version-x86.zip setup=nubrel-$version-setup.exe
rm -f "$out/$x64" "$out/$x86" "$out/$setup" "$out/SHA256SUMS"

for arch in x64 x86; do
  case $arch in
    x64) triple=x86_64-w64-mingw32 platform="64-bit Windows (x64)" ;;
    x86) triple=i686-w64-mingw32 platform="32-bit Windows (x86; runs on 64-bit Windows too)" ;;
  esac
  mkdir "$stage/$arch"
  "$triple-strip" -o "$stage/$arch/nubrel.exe" "build/$arch/nubrel.exe"
  # Windows line ends, so that every editor shows the lines.
  sed -e "s/@VERSION@/$version/g" -e "s/@PLATFORM@/$platform/g" -e 's/$/\r/' \
    tools/release-readme.txt >"$stage/$arch/README.txt"
  (cd "$stage/$arch" && zip -q -X -9 "$out/nubrel-$version-$arch.zip" nubrel.exe README.txt)
done

makensis -V2 -WX -DVERSION="$version" -DEXE64="$stage/x64/nubrel.exe" -DEXE86="$stage/x86/nubrel.exe" \
  -DOUTFILE="$out/$setup" tools/installer.nsi

(cd "$out" && sha256sum "$x64" "$x86" "$setup" >SHA256SUMS)
echo "$out:"
(cd "$out" && ls -l "$x64" "$x86" "$setup" SHA256SUMS)
