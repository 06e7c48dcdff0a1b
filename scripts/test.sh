#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test suite through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
# Line tables are all the debug information a failure's stack needs (-g1), and the build is the
# faster for it.
BUILD_DIR=$build "$root/scripts/build.sh" -DPANO_WERROR=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
