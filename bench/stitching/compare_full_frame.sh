#!/bin/bash
# Runs the GPU stand-in's full-frame remap benchmark and the stitch benchmark in one go and prints
# the stitch's cost as a fraction of one full-frame pass (process CPU time of all threads, which
# is steadier than the wall clock on a shared machine).
#   bench/stitching/compare_full_frame.sh [build dir]
set -euo pipefail
build=${1:-build}
gpu=$build/bin/gpu_bench
stitch=$build/bin/stitching_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if [ -x "$gpu" ]; then
  "$gpu" --benchmark_format=json >"$out/gpu.json" 2>/dev/null || true
fi
"$stitch" --benchmark_format=json >"$out/stitch.json" 2>/dev/null
python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
def load(name):
    p = os.path.join(out, name)
    if not os.path.exists(p) or os.path.getsize(p) == 0:
        return []
    return json.load(open(p))["benchmarks"]
stitch = {b["name"]: b for b in load("stitch.json")}
full = stitch.get("BM_FullFramePass/real_time")
for name, b in sorted(stitch.items()):
    cpu = b.get("cpu_ms_all_threads")
    print(f"{name:55s} wall {b['real_time']:8.1f} ms   cpu(all threads) {cpu if cpu is not None else float('nan'):8.1f} ms")
if full:
    for name, b in sorted(stitch.items()):
        if name.startswith("BM_DynamicStitch/3840"):
            print(f"{name}: {b['cpu_ms_all_threads'] / full['cpu_ms_all_threads']:.2f} of a 7680 x 3840 resample pass (cpu)")
serial = next((b for n, b in stitch.items() if n.startswith("BM_DynamicStitchSerial/3840")), None)
for b in load("gpu.json"):
    if "cpu_ns_per_px" in b:
        print(f"gpu {b['name']}: {b['cpu_ns_per_px']:.2f} cpu ns/px, {b.get('wall_ns_per_px', float('nan')):.2f} wall ns/px")
        if serial and b["name"].startswith("BM_GridPass/1/"):
            frame = b["cpu_ns_per_px"] * 7680 * 3840 / 1e6
            small = b["cpu_ns_per_px"] * 3840 * 1920 / 1e6
            print(f"one-thread stitch {serial['cpu_ms_all_threads']:.0f} ms: {serial['cpu_ms_all_threads'] / frame:.2f} of the "
                  f"remap pass over the 7680 x 3840 frame of 3840-pixel lenses ({frame:.0f} ms), "
                  f"{serial['cpu_ms_all_threads'] / small:.2f} of one over 3840 x 1920 ({small:.0f} ms)")
PY
