#!/usr/bin/env bash
# The main job: installs what is missing, builds, writes the bundled synthetic camera recording
# and imports it through the importer plug-in, as the host would: the clip's properties as JSON
# (out/sample.json) and its audio through the audio selector (out/sample.wav).
# Stitched frames (MP4 or PNG export) come with the importer's frame road; until then this is
# the furthest the importer goes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${OUT_DIR:-$root/out}
"$root/scripts/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh"
mkdir -p "$out"
"$build/bin/make-clip" "$out/sample.mp4"
"$build/bin/panorama-import" "$out/sample.mp4" --info | tee "$out/sample.json"
"$build/bin/panorama-import" "$out/sample.mp4" --audio "$out/sample.wav"
echo "Imported $out/sample.mp4: properties in $out/sample.json, audio in $out/sample.wav."
echo "(Frame export arrives with the importer's frame road.)"
