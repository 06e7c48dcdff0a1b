#!/usr/bin/env bash
# Time per frame of the reframe effect's flat view next to FFmpeg's v360 filter making a flat view
# of the same size (1920 x 1080, vertical FOV 60, horizontal FOV to match 16:9) from a 3840 x 1920
# picture. v360 has no float path: it gets 16-bit planar RGB, the nearest it takes. The picture is
# made once and read back per frame from a raw file; the FFmpeg figure is the run with v360 minus
# the same run with no filter (reading excluded), divided by the frame count.
# Usage: bench/reframe/compare.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
frames=${FRAMES:-60}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== reframe (GPU filter on the CPU GPU stand-in)"
"$build/bin/reframe_bench" --benchmark_filter=View --benchmark_min_time=2 2>/dev/null | grep -E "^BM_"

ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=s=3840x1920,format=gbrp16le" -frames:v 1 \
  -f rawvideo "$tmp/picture.raw"
hfov=$(awk 'BEGIN { pi = atan2(0, -1); printf "%.4f", 2 * atan2(16 / 9 * sin(pi / 6), cos(pi / 6)) * 180 / pi }')
run() {  # prints the wall-clock seconds of one ffmpeg run over $frames frames
  ffmpeg -hide_banner -nostdin -y -stream_loop $((frames - 1)) -f rawvideo -pix_fmt gbrp16le -s 3840x1920 \
    -i "$tmp/picture.raw" -vf "$1" -f null - -benchmark 2>&1 | awk -F'[= s]+' '/bench: utime/ { print $7 }'
}
with=$(run "v360=input=e:output=flat:h_fov=$hfov:v_fov=60:w=1920:h=1080:interp=linear")
without=$(run "null")
echo "== FFmpeg v360 (e -> flat, linear), $frames frames, all threads"
awk -v a="$with" -v b="$without" -v n="$frames" 'BEGIN { printf "v360 flat 1920x1080 from 3840x1920: %.2f ms/frame (run %.2f s, reading alone %.2f s)\n", (a - b) * 1000 / n, a, b }'
