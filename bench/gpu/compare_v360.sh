#!/usr/bin/env bash
# Runs the GPU stand-in's grid pass (gpu_bench) next to FFmpeg's 360-degree filter doing a bilinear
# dual-fisheye to equirectangular conversion of the same output size (3840 x 1920), in the same
# run, and prints CPU nanoseconds per output pixel of both and their ratio (ours / FFmpeg), plus
# our wall-clock speed-up over one thread.
#
# FFmpeg's figure: user CPU time of a run with the filter minus a run of one frame (the filter
# builds its maps once) minus the same runs without the filter (the test source), per output
# pixel of the extra frames, with all threads and with one (-filter_threads 1), each the median of
# REPEAT rounds (default 3). Input: a 3840 x 1920 dual-fisheye frame in 8-bit planar GBRA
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

REPEAT="${REPEAT:-3}"
utime() {  # threads, frames, filter -> user CPU seconds
  ffmpeg -hide_banner -nostdin -benchmark -filter_threads "$1" -f lavfi -i "color=c=gray:s=3840x1920:r=25,format=gbrap" \
    -frames:v "$2" -vf "$3" -f null - 2>&1 | sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p'
}
V360="v360=input=dfisheye:output=e:w=3840:h=1920:interp=linear"
# Per threading (0: all, 1: one), REPEAT rounds of the four runs; the median of each run's time
# goes into the difference below (a single round moved the figure by a tenth between runs).
runs=()
for threads in 0 1; do
  for ((r = 0; r < REPEAT; ++r)); do
    runs+=("$threads $(utime "$threads" 1 "$V360") $(utime "$threads" $FRAMES "$V360") $(utime "$threads" 1 null) $(utime "$threads" $FRAMES null)")
  done
done

python3 - "$ours_json" "$FRAMES" "${runs[@]}" <<'PY'
import json, statistics, sys
ours = json.load(open(sys.argv[1]))["benchmarks"]
frames = float(sys.argv[2])
px = 3840 * 1920
rounds = [list(map(float, r.split())) for r in sys.argv[3:]]
def ffmpeg_ns(threads):
    f1, fn, n1, nn = (statistics.median(r[k] for r in rounds if r[0] == threads) for k in (1, 2, 3, 4))
    return ((fn - f1) - (nn - n1)) / (frames - 1) / px * 1e9
v_all, v_one = ffmpeg_ns(0), ffmpeg_ns(1)
one = next(b for b in ours if b["name"].startswith("BM_GridPass/1/"))
all_ = next(b for b in ours if b["name"].startswith("BM_GridPass/0/"))
print(f"ffmpeg v360 (dfisheye -> e, bilinear), all threads: {v_all:6.2f} ns CPU per output pixel")
print(f"ffmpeg v360 (dfisheye -> e, bilinear), one thread:  {v_one:6.2f} ns CPU per output pixel")
print(f"GPU stand-in grid pass, 1 thread:      {one['cpu_ns_per_px']:6.2f} ns CPU per output pixel, "
      f"{one['wall_ns_per_px']:.2f} ns wall")
print(f"GPU stand-in grid pass, {int(all_['threads'])} threads:     {all_['cpu_ns_per_px']:6.2f} ns CPU per output pixel, "
      f"{all_['wall_ns_per_px']:.2f} ns wall")
print(f"speed-up over one thread: {one['wall_ns_per_px'] / all_['wall_ns_per_px']:.2f} x on {int(all_['threads'])} threads")
print(f"ratio of CPU time per pixel (ours / ffmpeg), all threads: {all_['cpu_ns_per_px'] / v_all:.2f}")
print(f"ratio of CPU time per pixel (ours / ffmpeg), one thread:  {one['cpu_ns_per_px'] / v_one:.2f}")
PY
