#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 60) on its corpus.
#
#   bash scripts/fuzz.sh [SECONDS]
#
# Steps: install what is missing (clang, libFuzzer); configure build-fuzz/ (or $FUZZ_BUILD_DIR)
# with clang, the address and undefined-behaviour sanitizers and libFuzzer coverage; build the
# targets and the seed tools; write the seed corpora with make-remap and make-fuzz-seeds; replay
# the kept inputs of fuzz/regressions/<target>/ (faults found before); then fuzz the targets, one
# on each core at a time. New interesting inputs collect in <build>/fuzz-corpus/<target> (kept
# between runs); an input that crashes, hangs (25 s, 300 s for the two slow targets), leaks or
# trips a sanitizer is written to <build>/fuzz-artifacts/ and fails the script. The closing table
# gives each target's executions and coverage (edges and features) of this run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

targets=(box_walk recording_open camera_file meta_samples settings_blob settings_frame reframe_png bundle_files effect_events)

"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DPANO_SANITIZE=ON -DPANO_FUZZ=ON -DPANO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target make-remap make-fuzz-seeds "${targets[@]/%/_fuzz}"

# intercept_tls_get_addr=0: the runtime's interceptor of __tls_get_addr can take a dlopen'ed
# object's thread-local block for one with an old glibc header and hand the leak checker a range
# that kills its tracer at exit (see PANO_ASAN_OPTIONS in cmake/Layout.cmake).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:intercept_tls_get_addr=0}
# The build links the sanitizer runtime as a shared library; libFuzzer's driver puts libstdc++
# before it in a target's library list, so it is preloaded to come first, as it must.
asan_runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets' scratch files (rewritten for every input) go to memory where the machine has it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=$(mktemp -d -p /dev/shm)
else
  export TMPDIR=$(mktemp -d)
fi
trap 'rm -rf "$TMPDIR"' EXIT

# Each target runs on one core: FFmpeg's decoders start a thread per core for every input
# otherwise, and an input that ends while they are still exiting looks to libFuzzer like growing
# memory, which it answers with a full leak check (the picture target ran five times slower). The
# targets run side by side, one on each core this script may use.
cpus=()
if list=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //') && [ -n "$list" ]; then
  IFS=, read -r -a ranges <<<"$list"
  for r in "${ranges[@]}"; do
    if [[ $r == *-* ]]; then
      for ((c = ${r%-*}; c <= ${r#*-}; ++c)); do cpus+=("$c"); done
    else
      cpus+=("$r")
    fi
  done
fi

seeds=$build/fuzz-seeds
rm -rf "$seeds"
mkdir -p "$seeds/remap" "$build/fuzz-artifacts"
"$build/bin/make-remap" "$seeds/remap" 16 8 64 >/dev/null
"$build/bin/make-fuzz-seeds" "$seeds" "$seeds/remap"

# fuzz_one TARGET [CPU]: replays the target's kept inputs, then fuzzes it; its summary line goes to
# <artifacts>/TARGET.summary, and the status is the run's.
fuzz_one() {
  local t=$1 pin=()
  [ -n "${2:-}" ] && pin=(taskset -c "$2")
  local bin=$build/fuzz/${t}_fuzz corpus=$build/fuzz-corpus/$t log=$build/fuzz-artifacts/$t.log timeout
  mkdir -p "$corpus"
  rm -f "$build/fuzz-artifacts/$t.summary"
  # A hang is an input that runs past the timeout. Opening a recording runs FFmpeg's demuxer once
  # per decoder and a frame under a settings blob is a whole stitched frame: a few seconds each
  # normally, tens of seconds under the sanitizers on a busy machine, so those two get more time.
  case $t in
    recording_open|settings_frame) timeout=300 ;;
    *) timeout=25 ;;
  esac
  # FFmpeg's demuxer may make one allocation as large as its own cap (INT_MAX bytes) from a
  # corrupted table count and then fail cleanly; the limits leave room for that, so only our own
  # growth beyond it counts as running out of memory.
  # The entropic schedule is off: with the tens of thousands of features of the schema parsers it
  # spent more time weighing features after each input than the input took to run (half of it).
  local opts=(-timeout="$timeout" -rss_limit_mb=4096 -malloc_limit_mb=2048 -max_len=65536 -entropic=0
              -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-")
  if [ -d "$root/fuzz/regressions/$t" ] && [ -n "$(ls -A "$root/fuzz/regressions/$t")" ]; then
    if ! LD_PRELOAD=$asan_runtime "${pin[@]}" "$bin" "${opts[@]}" "$root/fuzz/regressions/$t"/* \
      >"$build/fuzz-artifacts/$t-regressions.log" 2>&1; then
      echo "$t: a kept input fails again (see $build/fuzz-artifacts/$t-regressions.log)"
      return 1
    fi
  fi
  echo "== $t: ${seconds} s"
  local status=0
  LD_PRELOAD=$asan_runtime "${pin[@]}" "$bin" "${opts[@]}" -max_total_time="$seconds" "$corpus" "$seeds/$t" \
    >"$log" 2>&1 || status=$?
  [ "$status" = 0 ] || tail -n 40 "$log"
  local execs cov
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}') || true
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1) || true
  printf '%-16s %12s executions   %s\n' "$t" "${execs:-?}" "${cov:-cov: ?}" >"$build/fuzz-artifacts/$t.summary"
  return "$status"
}

# One target per core at a time (one after another where the cores are unknown).
failed=()
declare -A running=()  # pid -> "target cpu"
free=("${cpus[@]}")
[ ${#free[@]} -gt 0 ] || free=("")
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local entry=${running[$pid]}
  unset "running[$pid]"
  [ "$status" = 0 ] || failed+=("${entry% *}")
  free+=("${entry#* }")
}
for t in "${targets[@]}"; do
  [ ${#free[@]} -gt 0 ] || reap
  cpu=${free[0]}
  free=("${free[@]:1}")
  fuzz_one "$t" "$cpu" &
  running[$!]="$t $cpu"
done
while [ ${#running[@]} -gt 0 ]; do reap; done

summary=()
for t in "${targets[@]}"; do
  [ -f "$build/fuzz-artifacts/$t.summary" ] && summary+=("$(cat "$build/fuzz-artifacts/$t.summary")")
done

echo
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/fuzz-artifacts/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no fault found"
