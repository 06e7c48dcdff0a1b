#!/usr/bin/env bash
# Runs the whole import with encoding (panorama-import REC -o OUT.mp4) next to the ffmpeg command
# that does the nearest work on the same recording: both lens streams decoded, put side by side,
# turned from dual fisheye into an equirectangular picture of the same size by the 360-degree
# filter (bilinear), and encoded with libx264 at the export's settings (preset veryfast, CRF 18,
# key frame every 30 frames, yuv420p) together with the recording's audio as AAC at 96 kbit/s per
# channel. Prints wall time, CPU time (user + system) and peak resident memory of both, from
# /usr/bin/time -v, and the ratios ours / ffmpeg.
#
# Steps: make the recordings with make-clip (lens widths 1920 and 3840, FRAMES frames each), then
# for each lens width run both programs REPEAT times, interleaved, and print every run and the
# median of each figure.
#
# The whole-run ratio depends on the clip's length: ffmpeg spends about two seconds (1920-pixel
# lenses) before its first frame, building v360's maps, and then far less per frame than we do.
# Each repeat therefore also runs both on the first frame alone, and the last line gives the
# cost of a frame after the first, (median wall of FRAMES frames - median wall of one) / (FRAMES - 1):
# the ratio a long clip tends to. (compare_roads.sh measures a frame once running road by road.)
#
# The recordings carry no camera metadata: the import takes the calibration road (the remap
# calibration, unstabilized). CAMERA_META=1 writes the metadata (make-clip --camera-meta), and the
# import takes the camera road (the stabilized cylinder, then the stabilizing rotation); SHAKE=DEG
# shakes the camera (make-clip --shake). The first line of each size names the road.
#
# Usage: bench/import/compare_ffmpeg.sh [build dir]   (default: build)
#   FRAMES=60 REPEAT=3 SIZES="1920 3840" CAMERA_META=0 SHAKE=0 KEEP=dir   environment knobs (KEEP
#   keeps the files there)
set -euo pipefail
BUILD_DIR="${1:-${BUILD_DIR:-build}}"
BIN="$BUILD_DIR/bin"
FRAMES="${FRAMES:-60}"
REPEAT="${REPEAT:-3}"
SIZES="${SIZES:-1920 3840}"
CAMERA_META="${CAMERA_META:-0}"
SHAKE="${SHAKE:-0}"
[[ -x "$BIN/panorama-import" && -x "$BIN/make-clip" ]] ||
  { echo "panorama-import or make-clip not found in $BIN (build the project first)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }

if [[ -n "${KEEP:-}" ]]; then
  work="$KEEP"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi

# One measured run: "wall cpu rss_kib" on standard output; the program's own output to a log.
measure() {
  local log="$1"
  shift
  /usr/bin/time -v -o "$log.time" "$@" >"$log" 2>&1 || { echo "failed: $* (see $log)" >&2; exit 1; }
  python3 - "$log.time" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
def field(name):
    return re.search(re.escape(name) + r":\s*(\S+)", t).group(1)
wall = 0.0
for part in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":"):
    wall = wall * 60 + float(part)
cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
print(f"{wall:.2f} {cpu:.2f} {int(field('Maximum resident set size (kbytes)'))}")
PY
}

meta=()
road="calibration road (no camera metadata)"
if [[ "$CAMERA_META" == 1 ]]; then
  meta=(--camera-meta)
  road="camera road (camera metadata: stabilized cylinder)"
fi
for size in $SIZES; do
  rec="$work/rec_${size}_${FRAMES}_${SHAKE}_$CAMERA_META.mp4"
  [[ -s "$rec" ]] || "$BIN/make-clip" "$rec" --size "$size" --frames "$FRAMES" --shake "$SHAKE" "${meta[@]}" >/dev/null
  ow=$((2 * size)); oh=$size
  channels=$(ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$rec" || true)
  audio=(-an)
  [[ -n "$channels" ]] && audio=(-c:a aac -b:a "$((96 * channels))k")
  ffmpeg_run() {  # log, then the extra output options (a frame limit or none)
    local log="$1"
    shift
    # Our lens images are turned by 180 degrees against v360's dual fisheye: its flips of the
    # stacked pair (both axes) turn each half and swap them back into v360's order.
    measure "$log" ffmpeg -hide_banner -nostdin -y -i "$rec" -filter_complex \
      "[0:v:0][0:v:1]hstack,v360=input=dfisheye:output=e:w=$ow:h=$oh:interp=linear:ih_flip=1:iv_flip=1[v]" -map "[v]" -map 0:a? "$@" \
      -c:v libx264 -preset veryfast -crf 18 -g 30 -pix_fmt yuv420p "${audio[@]}" "$work/ffmpeg_$size.mp4"
  }
  ours=(); theirs=(); ours1=(); theirs1=()
  for ((i = 0; i < REPEAT; ++i)); do
    ours+=("$(measure "$work/ours_${size}_$i.log" "$BIN/panorama-import" "$rec" -o "$work/ours_$size.mp4")")
    theirs+=("$(ffmpeg_run "$work/ffmpeg_${size}_$i.log")")
    ours1+=("$(measure "$work/ours1_${size}_$i.log" "$BIN/panorama-import" "$rec" --frames 1 -o "$work/ours_$size.mp4")")
    theirs1+=("$(ffmpeg_run "$work/ffmpeg1_${size}_$i.log" -frames:v 1)")
  done
  python3 - "$road" "$size" "$ow" "$oh" "$FRAMES" "${ours[@]}" "${theirs[@]}" "${ours1[@]}" "${theirs1[@]}" <<'PY'
import statistics, sys
road, size, ow, oh, frames = sys.argv[1:6]
runs = [tuple(map(float, r.split())) for r in sys.argv[6:]]
n = len(runs) // 4
ours, theirs, ours1, theirs1 = runs[:n], runs[n:2 * n], runs[2 * n:3 * n], runs[3 * n:]
print(f"{road}: lens {size} px -> {ow} x {oh}, {frames} frames, {n} runs each (interleaved)")
for name, rs in (("panorama-import", ours), ("ffmpeg", theirs)):
    for r in rs:
        print(f"  {name:16s} wall {r[0]:7.2f} s   cpu {r[1]:7.2f} s   peak rss {r[2] / 1024:7.0f} MiB")
med = lambda rs, k: statistics.median(r[k] for r in rs)
for k, label, unit, scale in ((0, "wall", "s", 1), (1, "cpu", "s", 1), (2, "peak rss", "MiB", 1 / 1024)):
    a, b = med(ours, k), med(theirs, k)
    print(f"  median {label:8s} ours {a * scale:8.2f} {unit:3s} ffmpeg {b * scale:8.2f} {unit:3s} ratio {a / b:5.2f}")
a1, b1 = med(ours1, 0), med(theirs1, 0)
print(f"  median wall of the first frame alone: ours {a1:.2f} s, ffmpeg {b1:.2f} s")
if int(frames) > 1:
    a, b = (med(ours, 0) - a1) / (int(frames) - 1), (med(theirs, 0) - b1) / (int(frames) - 1)
    print(f"  wall per frame after the first: ours {a * 1000:6.1f} ms, ffmpeg {b * 1000:6.1f} ms, ratio {a / b:5.2f}")
PY
done
