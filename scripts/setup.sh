#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzz targets and the benchmarks need
# (Debian 12, as root or through sudo). Packages already present are skipped; apt-get update runs
# only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libprotobuf-dev protobuf-compiler
  libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The address/undefined-behaviour build and the fuzz targets (scripts/fuzz.sh): clang, its
  # sanitizer and libFuzzer runtimes, and the symbolizer for readable reports.
  clang libclang-rt-14-dev llvm
  # The format check (scripts/check-format.sh)
  clang-format
  # FAT and exFAT memory cards for the output tests: images made and mounted in user space
  dosfstools fusefat exfatprogs exfat-fuse
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
