#!/usr/bin/env bash
# The whole `reframe` program on an H.264 video next to the ffmpeg command making the same video
# with v360, both encoding with libx264 (preset veryfast, crf 18) into an MP4: time per frame once
# running, (T(70) - T(10)) / 60 from the wall times of a run of 70 frames and one of 10 (start-up,
# the first frames and the end cancel out), and the cores kept busy ((user + system) / wall over
# the 70-frame run). Two jobs on a 3840 x 1920 test video (testsrc2, 30 fps): a 1920 x 1080 view
# (reframe --resolution 1 --fov 60; v360 flat with a vertical FOV of 60 and the horizontal FOV to
# match 16:9) and the panorama at its own size (reframe --resolution 11; v360 e to e). Each time
# is the median of REPEAT runs, the programs taking turns. At the end, our time per frame over
# ffmpeg's. The machine should be otherwise idle (see `uptime`).
# Usage: bench/reframe/compare_video.sh [BUILD_DIR]   (REPEAT=3 PROGRAM=path/to/reframe, another build
#        of the program; BEFORE=path/to/reframe adds an earlier build, run in turn with the others)
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
program=${PROGRAM:-$build/bin/reframe}
repeat=${REPEAT:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hfov=$(awk 'BEGIN { pi = atan2(0, -1); printf "%.4f", 2 * atan2(16 / 9 * sin(pi / 6), cos(pi / 6)) * 180 / pi }')
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=3840x1920:r=30 -frames:v 80 -c:v libx264 \
  -preset veryfast -crf 20 -pix_fmt yuv420p "$tmp/pano.mp4"

measure() {  # label, frames, command...: appends "label frames wall_s cpu_s" to $tmp/runs.txt
  local label=$1 frames=$2
  shift 2
  /usr/bin/time -f "%e %U %S" -o "$tmp/time.txt" "$@" >/dev/null 2>&1
  awk -v l="$label" -v n="$frames" '{ print l, n, $1, $2 + $3 }' "$tmp/time.txt" >>"$tmp/runs.txt"
}
x264=(-c:v libx264 -preset veryfast -crf 18)
: >"$tmp/runs.txt"
for ((r = 0; r < repeat; ++r)); do
  for n in 10 70; do
    measure reframe-view $n "$program" "$tmp/pano.mp4" -o "$tmp/rf.mp4" --resolution 1 --fov 60 --frames $n
    measure ffmpeg-view $n ffmpeg -hide_banner -nostdin -y -i "$tmp/pano.mp4" \
      -vf "v360=input=e:output=flat:h_fov=$hfov:v_fov=60:w=1920:h=1080:interp=linear" "${x264[@]}" \
      -frames:v $n "$tmp/ff.mp4"
    measure reframe-original $n "$program" "$tmp/pano.mp4" -o "$tmp/rf.mp4" --resolution 11 --frames $n
    if [ -n "${BEFORE:-}" ]; then
      measure before-view $n "$BEFORE" "$tmp/pano.mp4" -o "$tmp/rf.mp4" --resolution 1 --fov 60 --frames $n
      measure before-original $n "$BEFORE" "$tmp/pano.mp4" -o "$tmp/rf.mp4" --resolution 11 --frames $n
    fi
    measure ffmpeg-original $n ffmpeg -hide_banner -nostdin -y -i "$tmp/pano.mp4" \
      -vf "v360=input=e:output=e:interp=linear" "${x264[@]}" -frames:v $n "$tmp/ff.mp4"
  done
done

python3 - "$tmp/runs.txt" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, n, wall, cpu = line.split()
    runs[(label, int(n))].append((float(wall), float(cpu)))
per = {}
print(f"{'run':<18} {'ms/frame':>9} {'cores busy':>11}")
for label in dict.fromkeys(l for l, _ in runs):
    t10 = statistics.median(w for w, _ in runs[(label, 10)])
    t70 = statistics.median(w for w, _ in runs[(label, 70)])
    busy = statistics.median(c / w for w, c in runs[(label, 70)])
    per[label] = (t70 - t10) / 60
    print(f"{label:<18} {per[label] * 1000:9.1f} {busy:11.2f}")
print("== time per frame over ffmpeg's")
for job in ("view", "original"):
    for who in ("before", "reframe"):
        if f"{who}-{job}" in per:
            print(f"{who} {job}: {per[who + '-' + job] / per['ffmpeg-' + job]:.2f} x")
PY
