#!/usr/bin/env bash
# The main job: installs what is missing, builds, writes the bundled synthetic camera recording
# and imports it through the importer plug-in, as the host would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${OUT_DIR:-$root/out}
"$root/scripts/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh"
mkdir -p "$out"
"$build/bin/make-clip" "$out/sample.mp4"
"$build/bin/panorama-import" "$out/sample.mp4" --info
