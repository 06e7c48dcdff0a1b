#!/usr/bin/env bash
# The whole `reframe` program on one picture next to the ffmpeg command making the same view with
# v360: wall time and peak memory (max RSS) of each process, start-up, decoding and PNG writing
# included. The view is 1920 x 1080 (reframe --resolution 1; v360 flat with a vertical FOV of 60
# and the horizontal FOV to match 16:9) from a test picture of each size in SIZES, which also runs
# the program at Original size (the whole picture out, --resolution 11) and at Original with
# 16-bit float frames (--half). Each figure is the median of REPEAT runs, the programs taking
# turns. At the end, our wall time over ffmpeg's for each size.
# Usage: bench/reframe/program.sh [BUILD_DIR]   (REPEAT=5 SIZES="3840x1920 7680x3840 16000x8000"
#        PROGRAM=path/to/reframe)
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
program=${PROGRAM:-$build/bin/reframe}  # another build of the program, for before and after
repeat=${REPEAT:-5}
sizes=${SIZES:-3840x1920 7680x3840 16000x8000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hfov=$(awk 'BEGIN { pi = atan2(0, -1); printf "%.4f", 2 * atan2(16 / 9 * sin(pi / 6), cos(pi / 6)) * 180 / pi }')
measure() {  # label, command...: appends "label wall_s maxrss_kB" to $tmp/runs.txt
  local label=$1
  shift
  /usr/bin/time -f "$label %e %M" -o "$tmp/time.txt" "$@" >/dev/null 2>&1
  cat "$tmp/time.txt" >>"$tmp/runs.txt"
}

: >"$tmp/runs.txt"
for size in $sizes; do
  # A picture with detail all over (testsrc2 stretched), as a PNG like a user's.
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=s=1920x960" \
    -vf "scale=${size/x/:}" -frames:v 1 "$tmp/eq_$size.png"
  for ((r = 0; r < repeat; ++r)); do
    measure "ffmpeg-v360-view,$size" ffmpeg -hide_banner -loglevel error -nostdin -y -i "$tmp/eq_$size.png" \
      -vf "v360=input=e:output=flat:h_fov=$hfov:v_fov=60:w=1920:h=1080:interp=linear" -frames:v 1 "$tmp/ff.png"
    measure "reframe-view,$size" "$program" "$tmp/eq_$size.png" -o "$tmp/rf.png" --resolution 1 --fov 60
    measure "reframe-original,$size" "$program" "$tmp/eq_$size.png" -o "$tmp/rf.png" --resolution 11
    measure "reframe-original-half,$size" "$program" "$tmp/eq_$size.png" -o "$tmp/rf.png" \
      --resolution 11 --half
  done
done

python3 - "$tmp/runs.txt" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, wall, rss = line.split()
    runs[label].append((float(wall), int(rss)))
print(f"{'run':<40} {'wall s':>8} {'max RSS MB':>11}")
med = {}
for label, v in runs.items():
    wall = statistics.median(w for w, _ in v)
    rss = statistics.median(r for _, r in v) / 1024
    med[label] = wall
    print(f"{label:<40} {wall:8.3f} {rss:11.0f}")
print("== reframe's 1920x1080 view over ffmpeg's (wall time)")
for label, wall in med.items():
    if label.startswith("reframe-view,"):
        size = label.split(",")[1]
        print(f"{size}: {wall / med['ffmpeg-v360-view,' + size]:.2f} x")
PY
