#!/usr/bin/env bash
# The cost of a frame once running, road by road, next to ffmpeg on the same recording.
#
# A recording takes one of two roads through the importer. With camera metadata (what a camera
# records) it is stitched through the stabilized cylinder, its masks and seam strips, then turned
# by the stabilizing rotation: the camera road. Without it, it is stitched through the remap
# calibration and not stabilized: the calibration road. make-clip makes both recordings of the same
# shaking camera (--shake SHAKE), one with --camera-meta and one without; every video and audio
# packet of the two must be the same (checked before measuring), so that they differ only in the
# metadata tracks and the difference in cost is the road's. ffmpeg does the nearest work on the
# same pictures (the recording without metadata): both lens streams decoded, put side by side,
# turned from dual fisheye into an equirectangular picture of the same size by v360 (bilinear),
# and encoded with libx264 at the export's settings (preset veryfast, CRF 18, key frame every 30
# frames, yuv420p) together with the audio as AAC at 96 kbit/s per channel.
#
# A frame once running: with T_n the wall time of exporting the first n frames (panorama-import
# REC --frames n -o OUT.mp4 with default options, stabilization on; ffmpeg with -frames:v n), a
# frame costs (T_F - T_W) / (F - W). What a run spends once (loading the plug-in, opening the
# recording, the calibration's remap tables or v360's maps, the encoder's start and its flush)
# falls out of the difference. CPU time (user + system) per frame is taken the same way. A round
# runs every road at both lengths, the roads in turn (reversed every other round, so that a change
# in the machine's load falls on all of them alike); each figure is the median of the rounds' own.
#
# With FLAT=1 the flat-view roads join: recordings in a flat-view mode (--dbpm 00000019: half lens
# frames, exported as the default wide view of the half world in front of the camera), again with
# and without camera metadata. ffmpeg has no filter for that view of half lens frames, so their
# ratio to ffmpeg stays empty; their ratio to the calibration road is to the flat-view recording
# without camera metadata.
#
# Prints every round's figures, then a table: road, ms per frame once running (wall and CPU), the
# ratio to the calibration road and the ratio to ffmpeg.
#
# Usage: bench/import/compare_roads.sh [build dir]   (default: build)
#   SIZE=1920 FRAMES=70 WARM=10 REPEAT=3 SHAKE=3 FLAT=0 KEEP=dir   environment knobs (SIZE: lens
#   width; FRAMES and WARM: the two lengths F and W; KEEP keeps the files there)
set -euo pipefail
BUILD_DIR="${1:-${BUILD_DIR:-build}}"
BIN="$BUILD_DIR/bin"
SIZE="${SIZE:-1920}"
FRAMES="${FRAMES:-70}"
WARM="${WARM:-10}"
REPEAT="${REPEAT:-3}"
SHAKE="${SHAKE:-3}"
FLAT="${FLAT:-0}"
[[ -x "$BIN/panorama-import" && -x "$BIN/make-clip" ]] ||
  { echo "panorama-import or make-clip not found in $BIN (build the project first)" >&2; exit 1; }
for tool in ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
((WARM >= 1 && FRAMES > WARM && REPEAT >= 1)) || { echo "need 1 <= WARM < FRAMES and REPEAT >= 1" >&2; exit 1; }

if [[ -n "${KEEP:-}" ]]; then
  work="$KEEP"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi

# One measured run: "wall cpu" in seconds on standard output (the run's and its children's CPU
# time, from wait4); the program's own output to a log.
measure() {
  local log="$1"
  shift
  python3 - "$log" "$@" <<'PY' || { echo "failed: ${*} (see $log)" >&2; exit 1; }
import os, sys, time
log, argv = sys.argv[1], sys.argv[2:]
with open(log, "wb") as out:
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(1)
print(f"{wall:.4f} {usage.ru_utime + usage.ru_stime:.4f}")
PY
}

# The recordings: "360" (the default mode) and, with FLAT=1, "flat" (dbpm 19); each with ("meta")
# and without ("bare") camera metadata.
recording() { echo "$work/${1}_${2}_${SIZE}_${FRAMES}_$SHAKE.mp4"; }  # view, meta|bare
data_tracks() { ffprobe -v error -select_streams d -show_entries stream=index -of csv=p=0 "$1" | wc -l; }
packets() { ffmpeg -v error -i "$1" -map 0:v -map 0:a? -c copy -f framemd5 - | grep -v '^#'; }
views=(360)
[[ "$FLAT" == 1 ]] && views+=(flat)
for view in "${views[@]}"; do
  mode=()
  [[ "$view" == flat ]] && mode=(--dbpm 00000019)
  with="$(recording "$view" meta)" without="$(recording "$view" bare)"
  [[ -s "$with" ]] ||
    "$BIN/make-clip" "$with" --size "$SIZE" --frames "$FRAMES" --shake "$SHAKE" "${mode[@]}" --camera-meta >/dev/null
  [[ -s "$without" ]] || "$BIN/make-clip" "$without" --size "$SIZE" --frames "$FRAMES" --shake "$SHAKE" "${mode[@]}" >/dev/null
  [[ "$(data_tracks "$with")" -gt 0 && "$(data_tracks "$without")" -eq 0 ]] ||
    { echo "$view: the recording with camera metadata must have its tracks, the other none" >&2; exit 1; }
  cmp -s <(packets "$with") <(packets "$without") ||
    { echo "$view: the recordings with and without camera metadata differ in their pictures or sound" >&2; exit 1; }
done

rec360="$(recording 360 bare)"
channels=$(ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$rec360" || true)
audio=(-an)
[[ -n "$channels" ]] && audio=(-c:a aac -b:a "$((96 * channels))k")

# One run of a road on its first n frames.
run_road() {  # road, n, log
  local road="$1" n="$2" log="$3" rec
  case "$road" in
    ffmpeg)
      # Our lens images are turned by 180 degrees against v360's dual fisheye: its flips of the
      # stacked pair (both axes) turn each half and swap them back into v360's order.
      measure "$log" ffmpeg -hide_banner -nostdin -y -i "$rec360" -filter_complex \
        "[0:v:0][0:v:1]hstack,v360=input=dfisheye:output=e:w=$((2 * SIZE)):h=$SIZE:interp=linear:ih_flip=1:iv_flip=1[v]" \
        -map "[v]" -map 0:a? -frames:v "$n" -c:v libx264 -preset veryfast -crf 18 -g 30 -pix_fmt yuv420p \
        "${audio[@]}" "$work/out_ffmpeg.mp4"
      return ;;
    camera) rec="$(recording 360 meta)" ;;
    calibration) rec="$(recording 360 bare)" ;;
    flat-camera) rec="$(recording flat meta)" ;;
    flat-calibration) rec="$(recording flat bare)" ;;
  esac
  measure "$log" "$BIN/panorama-import" "$rec" --frames "$n" -o "$work/out_$road.mp4"
}

roads=(camera calibration ffmpeg)
[[ "$FLAT" == 1 ]] && roads+=(flat-camera flat-calibration)
results=()  # "road round n wall cpu"
for ((i = 0; i < REPEAT; ++i)); do
  order=("${roads[@]}")
  if ((i % 2)); then
    order=()
    for ((k = ${#roads[@]} - 1; k >= 0; --k)); do order+=("${roads[k]}"); done
  fi
  for road in "${order[@]}"; do
    for n in "$WARM" "$FRAMES"; do
      results+=("$road $i $n $(run_road "$road" "$n" "$work/${road}_${n}_$i.log")")
    done
  done
done

python3 - "$SIZE" "$WARM" "$FRAMES" "$SHAKE" "${results[@]}" <<'PY'
import statistics, sys
size, warm, frames, shake = map(int, sys.argv[1:5])
runs = {}
for r in sys.argv[5:]:
    road, i, n, wall, cpu = r.split()
    runs[(road, int(i), int(n))] = (float(wall), float(cpu))
roads = list(dict.fromkeys(r.split()[0] for r in sys.argv[5:]))
rounds = sorted({i for _, i, _ in runs})
per = {}  # road -> [(wall ms, cpu ms) per frame once running, per round]
print(f"lens {size} px, shake {shake} degrees; a frame once running = (T{frames} - T{warm}) / {frames - warm}, "
      f"{len(rounds)} rounds")
for road in roads:
    per[road] = []
    for i in rounds:
        (wa, ca), (wb, cb) = runs[(road, i, warm)], runs[(road, i, frames)]
        per[road].append(((wb - wa) * 1000 / (frames - warm), (cb - ca) * 1000 / (frames - warm)))
        print(f"  round {i}  {road:17s} T{warm} {wa:6.2f} s  T{frames} {wb:6.2f} s  "
              f"a frame {per[road][-1][0]:6.1f} ms (cpu {per[road][-1][1]:6.1f} ms)")
med = {road: tuple(statistics.median(v[k] for v in per[road]) for k in (0, 1)) for road in roads}
names = {
    "camera": "camera road (camera metadata: stabilized cylinder)",
    "calibration": "calibration road (no camera metadata)",
    "ffmpeg": f"ffmpeg (hstack + v360 dfisheye -> {2 * size} x {size}, libx264)",
    "flat-camera": "flat view, camera metadata (dbpm 19)",
    "flat-calibration": "flat view, no camera metadata (dbpm 19)",
}
reference = {"camera": "calibration", "calibration": "calibration", "ffmpeg": "calibration",
             "flat-camera": "flat-calibration", "flat-calibration": "flat-calibration"}
print()
print(f"{'road':56s} {'ms/frame':>9s} {'cpu ms':>8s} {'x calibration':>14s} {'x ffmpeg':>9s}")
for road in roads:
    wall, cpu = med[road]
    ref = med[reference[road]][0]
    ratio_ffmpeg = f"{wall / med['ffmpeg'][0]:9.2f}" if not road.startswith("flat") else f"{'-':>9s}"
    print(f"{names[road]:56s} {wall:9.1f} {cpu:8.1f} {wall / ref:14.2f} {ratio_ffmpeg}")
if "flat-calibration" in med:
    print("(the flat view's ratio to the calibration road is to the flat-view recording without camera metadata)")
PY
