#!/usr/bin/env bash
# The whole `reframe` program on an H.264 video next to the ffmpeg command making the same video
# with v360, both encoding with libx264 (preset veryfast, crf 18) into an MP4: time per frame once
# running, (T(70) - T(10)) / 60 from the wall times of a run of 70 frames and one of 10 (start-up,
# the first frames and the end cancel out), and the cores kept busy ((user + system) / wall over
# the 70-frame run). Two jobs on a 3840 x 1920 test video (testsrc2, 30 fps): a 1920 x 1080 view
# (reframe --resolution 1 --fov 60 --eyez 0, a plain perspective view; v360 flat with a vertical
# FOV of 60 and the horizontal FOV to match 16:9: the same picture) and the panorama at its own size (reframe --resolution 11; v360 e to e). Each time
# is the median of REPEAT runs, the programs taking turns. At the end, our time per frame over
# ffmpeg's. The machine should be otherwise idle (see `uptime`).
# Besides the times, for each job the MP4's bytes (of the 70-frame run) and the PSNR of its first
# frame against the effect's render of that frame, which is reframe's 8-bit PNG of it (the float
# render rounded to 8 bits: the nearest an 8-bit output can come); the same again for a noisy,
# camera-like input (the test video with noise=alls=8:allf=t, 30 frames), where a dither or noise
# in the conversion costs the encoder most. Each reframe build is held to its own render, ffmpeg to
# reframe's.
# Usage: bench/reframe/compare_video.sh [BUILD_DIR]   (REPEAT=3 PROGRAM=path/to/reframe, another build
#        of the program; BEFORE=path/to/reframe adds an earlier build, run in turn with the others)
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
program=${PROGRAM:-$build/bin/reframe}
repeat=${REPEAT:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hfov=$(awk 'BEGIN { pi = atan2(0, -1); printf "%.4f", 2 * atan2(16 / 9 * sin(pi / 6), cos(pi / 6)) * 180 / pi }')
# Both inputs declare BT.709 (and are made so), which reframe reads and writes and v360 passes on:
# the two outputs then show the same colours.
bt709=(-colorspace bt709 -color_primaries bt709 -color_trc bt709)
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=3840x1920:r=30 -frames:v 80 \
  -vf scale=out_color_matrix=bt709,format=yuv420p "${bt709[@]}" -c:v libx264 -preset veryfast -crf 20 "$tmp/pano.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=3840x1920:r=30,noise=alls=8:allf=t \
  -frames:v 30 -vf scale=out_color_matrix=bt709,format=yuv420p "${bt709[@]}" -c:v libx264 -preset veryfast -crf 20 \
  "$tmp/noisy.mp4"

# Who runs, and the command line of each job: "who job" -> arguments after the input.
whos=(reframe ffmpeg)
[ -n "${BEFORE:-}" ] && whos=(before reframe ffmpeg)
binary() { [ "$1" = before ] && echo "$BEFORE" || echo "$program"; }
command_of() {  # who, job, input, frames, output: the command line into $cmd
  local who=$1 job=$2 in=$3 n=$4 out=$5
  if [ "$who" = ffmpeg ]; then
    local vf="v360=input=e:output=e:interp=linear"
    [ "$job" = view ] && vf="v360=input=e:output=flat:h_fov=$hfov:v_fov=60:w=1920:h=1080:interp=linear"
    cmd=(ffmpeg -hide_banner -nostdin -y -i "$in" -vf "$vf" -c:v libx264 -preset veryfast -crf 18 -frames:v "$n" "$out")
  else
    local view=(--resolution 11)
    [ "$job" = view ] && view=(--resolution 1 --fov 60 --eyez 0)
    cmd=("$(binary "$who")" "$in" -o "$out" "${view[@]}" --frames "$n")
  fi
}
measure() {  # who, job, frames: appends "who-job frames wall_s cpu_s" to $tmp/runs.txt
  local who=$1 job=$2 n=$3
  command_of "$who" "$job" "$tmp/pano.mp4" "$n" "$tmp/$who-$job.mp4"
  /usr/bin/time -f "%e %U %S" -o "$tmp/time.txt" "${cmd[@]}" >/dev/null 2>&1
  awk -v l="$who-$job" -v n="$n" '{ print l, n, $1, $2 + $3 }' "$tmp/time.txt" >>"$tmp/runs.txt"
}
# PSNR of an MP4's first frame against a PNG (ffmpeg's psnr filter, RGB).
psnr() {
  ffmpeg -hide_banner -nostdin -i "$1" -i "$2" \
    -lavfi '[0:v]trim=end_frame=1,format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr' -f null - 2>&1 |
    sed -n 's/.*average:\([^ ]*\).*/\1/p'
}

: >"$tmp/runs.txt"
for ((r = 0; r < repeat; ++r)); do
  for n in 10 70; do
    for job in view original; do
      for who in "${whos[@]}"; do measure "$who" "$job" $n; done
    done
  done
done

# Quality: the 70-frame outputs of the test video, and 30 frames of the noisy one.
: >"$tmp/quality.txt"
for input in pano noisy; do
  for job in view original; do
    for who in "${whos[@]}"; do
      [ "$who" = ffmpeg ] && continue
      view=(--resolution 11)
      [ "$job" = view ] && view=(--resolution 1 --fov 60 --eyez 0)
      "$(binary "$who")" "$tmp/$input.mp4" -o "$tmp/$who-$job-render.png" "${view[@]}" >/dev/null 2>&1
    done
    for who in "${whos[@]}"; do
      out="$tmp/$who-$job.mp4"
      if [ "$input" = noisy ]; then
        out="$tmp/$who-$job-noisy.mp4"
        command_of "$who" "$job" "$tmp/noisy.mp4" 30 "$out"
        "${cmd[@]}" >/dev/null 2>&1
      fi
      render="$tmp/$who-$job-render.png"
      [ "$who" = ffmpeg ] && render="$tmp/reframe-$job-render.png"
      echo "$input $who-$job $(stat -c %s "$out") $(psnr "$out" "$render")" >>"$tmp/quality.txt"
    done
  done
done

python3 - "$tmp/runs.txt" "$tmp/quality.txt" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, n, wall, cpu = line.split()
    runs[(label, int(n))].append((float(wall), float(cpu)))
quality = {}
for line in open(sys.argv[2]):
    source, label, size, psnr = (line.split() + ["?"])[:4]
    quality[(source, label)] = (int(size), psnr)
per = {}
print(f"{'run':<18} {'ms/frame':>9} {'cores busy':>11} {'bytes (70)':>11} {'PSNR dB':>8} "
      f"{'noisy bytes (30)':>17} {'noisy PSNR':>11}")
for label in dict.fromkeys(l for l, _ in runs):
    t10 = statistics.median(w for w, _ in runs[(label, 10)])
    t70 = statistics.median(w for w, _ in runs[(label, 70)])
    busy = statistics.median(c / w for w, c in runs[(label, 70)])
    per[label] = (t70 - t10) / 60
    size, psnr = quality[("pano", label)]
    nsize, npsnr = quality[("noisy", label)]
    print(f"{label:<18} {per[label] * 1000:9.1f} {busy:11.2f} {size:11d} {psnr:>8} {nsize:17d} {npsnr:>11}")
print("== time per frame and bytes over ffmpeg's")
for job in ("view", "original"):
    for who in ("before", "reframe"):
        if f"{who}-{job}" in per:
            f = f"ffmpeg-{job}"
            print(f"{who} {job}: {per[who + '-' + job] / per[f]:.2f} x time, "
                  f"{quality[('pano', who + '-' + job)][0] / quality[('pano', f)][0]:.2f} x bytes, "
                  f"{quality[('noisy', who + '-' + job)][0] / quality[('noisy', f)][0]:.2f} x noisy bytes")
PY
