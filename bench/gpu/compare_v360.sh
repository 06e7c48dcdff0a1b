#!/usr/bin/env bash
# Runs the GPU stand-in's grid pass (gpu_bench) next to FFmpeg's 360-degree filter doing a bilinear
# dual-fisheye to equirectangular conversion of the same output size (3840 x 1920), in the same
# run, and prints CPU nanoseconds per output pixel of both and their ratio (ours / FFmpeg), plus
# our wall-clock speed-up over one thread.
#
# FFmpeg's figure: user CPU time of a run with the filter minus a run of one frame (the filter
# builds its maps once) minus the same runs without the filter (the test source), per output
# pixel of the extra frames. Input: a 3840 x 1920 dual-fisheye frame in 8-bit planar GBRA
# (four 8-bit channels, as our BGRA8).
#
# Usage: bench/gpu/compare_v360.sh [build dir]   (default: build)
set -euo pipefail
BUILD_DIR="${1:-${BUILD_DIR:-build}}"
BENCH="$BUILD_DIR/bin/gpu_bench"
FRAMES=41
[[ -x "$BENCH" ]] || { echo "gpu_bench not found at $BENCH (build the gpu_bench target)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }

ours_json="$(mktemp)"
trap 'rm -f "$ours_json"' EXIT
"$BENCH" --benchmark_format=json --benchmark_out="$ours_json" --benchmark_out_format=json >/dev/null

utime() {  # frames, filter -> user CPU seconds
  ffmpeg -hide_banner -nostdin -benchmark -f lavfi -i "color=c=gray:s=3840x1920:r=25,format=gbrap" \
    -frames:v "$1" -vf "$2" -f null - 2>&1 | sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p'
}
V360="v360=input=dfisheye:output=e:w=3840:h=1920:interp=linear"
f1=$(utime 1 "$V360"); fn=$(utime $FRAMES "$V360")
n1=$(utime 1 null); nn=$(utime $FRAMES null)

python3 - "$ours_json" "$f1" "$fn" "$n1" "$nn" "$FRAMES" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))["benchmarks"]
f1, fn, n1, nn, frames = map(float, sys.argv[2:7])
px = 3840 * 1920
ffmpeg_ns = ((fn - f1) - (nn - n1)) / (frames - 1) / px * 1e9
one = next(b for b in ours if b["name"].startswith("BM_GridPass/1/"))
all_ = next(b for b in ours if b["name"].startswith("BM_GridPass/0/"))
print(f"ffmpeg v360 (dfisheye -> e, bilinear): {ffmpeg_ns:6.2f} ns CPU per output pixel")
print(f"GPU stand-in grid pass, 1 thread:      {one['cpu_ns_per_px']:6.2f} ns CPU per output pixel, "
      f"{one['wall_ns_per_px']:.2f} ns wall")
print(f"GPU stand-in grid pass, {int(all_['threads'])} threads:     {all_['cpu_ns_per_px']:6.2f} ns CPU per output pixel, "
      f"{all_['wall_ns_per_px']:.2f} ns wall")
print(f"speed-up over one thread: {one['wall_ns_per_px'] / all_['wall_ns_per_px']:.2f} x on {int(all_['threads'])} threads")
print(f"ratio of CPU time per pixel (ours, all threads / ffmpeg): {all_['cpu_ns_per_px'] / ffmpeg_ns:.2f}")
PY
