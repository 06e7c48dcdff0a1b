#!/usr/bin/env bash
# Compares the grid pass of two builds on one thread (gpu_bench BM_GridPass/1, or the benchmark
# given): runs of the two alternate, pinned to one core, and the CPU nanoseconds per output pixel
# of each are printed sorted, with their minimum and median. With valgrind installed, it also
# counts the instructions of the draws per output pixel (callgrind), a figure that does not move
# with the load of the machine.
#
# Why both: on a virtual machine shared with other work the one-thread time per pixel jumps
# between two levels about 1.5 x apart from one run to the next (the core's other hardware thread
# busy or not, as far as can be seen from inside: the guest has no hardware counters), so a
# single run says little. Interleaved runs see the same conditions, and the minimum is the
# quiet-machine figure; the instruction count measures a change of work, not of memory stalls.
#
# Usage: bench/gpu/ab_one_thread.sh BUILD_A BUILD_B [rounds (8)] [core (last)] [benchmark]
set -euo pipefail
A="$1/bin/gpu_bench"
B="$2/bin/gpu_bench"
ROUNDS="${3:-8}"
CORE="${4:-$(($(nproc) - 1))}"
FILTER="${5:-BM_GridPass/1/}"
for b in "$A" "$B"; do [[ -x "$b" ]] || { echo "gpu_bench not found at $b" >&2; exit 1; }; done

figure() {  # binary -> cpu_ns_per_px of one run
  taskset -c "$CORE" "$1" --benchmark_filter="$FILTER" --benchmark_min_time=0.7 2>/dev/null |
    sed -n 's/.*cpu_ns_per_px=\([0-9.]*\).*/\1/p' | head -1
}
summary() {  # figures... -> "sorted  (min, median)"
  printf '%s\n' "$@" | sort -g | python3 -c '
import sys, statistics
v = [float(x) for x in sys.stdin.read().split()]
print(" ".join(f"{x:.2f}" for x in v), f"  min {min(v):.2f}, median {statistics.median(v):.2f}")'
}
ra=() rb=()
for _ in $(seq "$ROUNDS"); do
  ra+=("$(figure "$A")")
  rb+=("$(figure "$B")")
done
echo "ns CPU per output pixel, one thread on core $CORE, $ROUNDS interleaved runs each:"
echo "  A $1: $(summary "${ra[@]}")"
echo "  B $2: $(summary "${rb[@]}")"

command -v valgrind >/dev/null || exit 0
instructions() {  # binary -> instructions per output pixel of the draws (the warm-up frame and the timed ones)
  local out log
  out="$(mktemp)" log="$(mktemp)"
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no --toggle-collect='MTL::detail::executeDraw*' \
    "$1" --benchmark_filter="$FILTER" --benchmark_min_time=0.01 >"$log" 2>&1
  local ir frames
  ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out")
  frames=$(($(awk '/^BM_/{print $(NF-3)}' "$log" | grep -o '^[0-9]*' | head -1) + 1))
  rm -f "$out" "$log"
  python3 -c "print(f'{$ir / ($frames * 3840 * 1920):.1f}')"
}
echo "instructions per output pixel of the draws (callgrind):"
echo "  A: $(instructions "$A")"
echo "  B: $(instructions "$B")"
