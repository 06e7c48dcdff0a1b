#!/usr/bin/env bash
# The main job: installs what is missing, builds, writes the bundled synthetic camera recording
# and imports it through the importer plug-in, as the host would: the clip's properties as JSON
# (out/sample.json) and the stitched panorama video with the clip's audio (out/sample_stitched.mp4),
# every frame asked for through the importer's frame selector.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${OUT_DIR:-$root/out}
"$root/scripts/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh"
mkdir -p "$out"
"$build/bin/make-clip" "$out/sample.mp4"
"$build/bin/panorama-import" "$out/sample.mp4" --info | tee "$out/sample.json"
"$build/bin/panorama-import" "$out/sample.mp4" -o "$out/sample_stitched.mp4"
echo "Imported $out/sample.mp4: properties in $out/sample.json, stitched video in $out/sample_stitched.mp4."
