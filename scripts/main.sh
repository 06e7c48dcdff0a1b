#!/usr/bin/env bash
# The main job: installs what is missing, builds what it runs (the importer bundle with the
# stitching library, their shader libraries and resources, panorama-import and make-clip) and the
# other programs the README's examples run (reframe with the effect bundle, make-remap), writes
# the bundled synthetic camera recording (a hand-held camera, shaking by up to 3 degrees, with
# its camera metadata) and imports it through the importer plug-in, as the host would: the clip's
# properties as JSON (out/sample.json), the stitched panorama video with the clip's audio as the
# camera shook (out/sample_stitched.mp4) and stabilized, the horizon holding still
# (out/sample_stabilized.mp4), every frame asked for through the importer's frame selector.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${OUT_DIR:-$root/out}
"$root/scripts/setup.sh"
BUILD_DIR=$build BUILD_TARGETS="PanoramaImporter panorama-import make-clip reframe make-remap" "$root/scripts/build.sh"
mkdir -p "$out"
"$build/bin/make-clip" "$out/sample.mp4" --shake 3 --camera-meta
"$build/bin/panorama-import" "$out/sample.mp4" --info | tee "$out/sample.json"
"$build/bin/panorama-import" "$out/sample.mp4" --stabilize off -o "$out/sample_stitched.mp4"
"$build/bin/panorama-import" "$out/sample.mp4" --stabilize on -o "$out/sample_stabilized.mp4"
echo "Imported $out/sample.mp4: properties in $out/sample.json, stitched video in $out/sample_stitched.mp4," \
  "stabilized in $out/sample_stabilized.mp4."
