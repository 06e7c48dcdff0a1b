#!/usr/bin/env bash
# Time per frame of the reframe effect's flat view next to FFmpeg's v360 filter making a flat view
# of the same size (1920 x 1080, vertical FOV 60, horizontal FOV to match 16:9) from a 3840 x 1920
# picture. v360 has no float path: it is run on 16-bit planar RGB (the nearest it takes), on 8-bit
# planar RGB with alpha and on yuv420p, each with all threads and with one. The picture is made
# once per format and read back per frame from a raw file; the FFmpeg figure is the CPU time of the
# run with v360 minus that of the same run with no filter (reading excluded), over the frame count.
# Our figures are CPU times of the whole process too (benchmark column "CPU"). At the end, each of
# our flat-view figures over v360's on 8-bit RGB (gbrap) and on yuv420p with the same threading.
# Usage: bench/reframe/compare.sh [BUILD_DIR]   (FRAMES=60 REPEAT=3: each v360 figure from the medians of
# REPEAT runs with the filter and REPEAT without)
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
frames=${FRAMES:-60}
repeat=${REPEAT:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== reframe (GPU filter on the CPU GPU stand-in; CPU = process CPU time per frame)"
"$build/bin/reframe_bench" --benchmark_filter=View --benchmark_min_time=2 2>/dev/null | grep -E "^BM_" | tee "$tmp/ours.txt"

hfov=$(awk 'BEGIN { pi = atan2(0, -1); printf "%.4f", 2 * atan2(16 / 9 * sin(pi / 6), cos(pi / 6)) * 180 / pi }')
run() {  # prints the CPU and wall seconds of one ffmpeg run over $frames frames: format, threads, filter
  ffmpeg -hide_banner -nostdin -y -filter_threads "$2" -stream_loop $((frames - 1)) -f rawvideo -pix_fmt "$1" \
    -s 3840x1920 -i "$tmp/$1.raw" -vf "$3" -f null - -benchmark 2>&1 |
    awk -F'[= s]+' '/bench: utime/ { print $3 + $5, $7 }'
}
echo "== FFmpeg v360 (e -> flat, linear), $frames frames"
for fmt in gbrp16le gbrap yuv420p; do
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=s=3840x1920,format=$fmt" -frames:v 1 \
    -f rawvideo "$tmp/$fmt.raw"
  for threads in 0 1; do
    # REPEAT runs with the filter and without, interleaved; the medians of each are subtracted (one
    # run of each gave differences off by a factor of thirty when the run without was slow).
    : >"$tmp/with.txt"
    : >"$tmp/without.txt"
    for ((r = 0; r < repeat; ++r)); do
      run $fmt $threads "v360=input=e:output=flat:h_fov=$hfov:v_fov=60:w=1920:h=1080:interp=linear" >>"$tmp/with.txt"
      run $fmt $threads "null" >>"$tmp/without.txt"
    done
    label=$([ $threads = 1 ] && echo "one thread" || echo "all threads")
    python3 - "$tmp/with.txt" "$tmp/without.txt" "$frames" "$fmt" "$label" <<'PY' | tee -a "$tmp/v360.txt"
import statistics, sys
runs = [[tuple(map(float, l.split())) for l in open(p) if l.strip()] for p in sys.argv[1:3]]
n, fmt, label = int(sys.argv[3]), sys.argv[4], sys.argv[5]
cpu, wall = (statistics.median(r[k] for r in runs[0]) - statistics.median(r[k] for r in runs[1]) for k in (0, 1))
print(f"v360 flat 1920x1080 from 3840x1920 {fmt}, {label}: {cpu * 1000 / n:.2f} ms CPU/frame, {wall * 1000 / n:.2f} ms wall/frame")
PY
  done
done
echo "== ratios (our CPU time per frame over v360's, same threading)"
awk 'FNR == NR { split($0, a, /[,:] */); v360[a[1] "," a[2]] = a[3] + 0; next }
     $1 ~ /^BM_ReframeView/ && $4 + 0 > 0 {
       name = $1; sub(/\/.*/, "", name); sub(/^BM_/, "", name)
       t = name ~ /OneThread$/ ? "one thread" : "all threads"
       split("gbrap yuv420p", fmts, " ")
       for (i = 1; i <= 2; ++i) {
         k = "v360 flat 1920x1080 from 3840x1920 " fmts[i] "," t
         if (v360[k] > 0) printf "%s over v360 %s, %s: %.2f x\n", name, fmts[i], t, $4 / v360[k]
       }
     }' "$tmp/v360.txt" "$tmp/ours.txt"
