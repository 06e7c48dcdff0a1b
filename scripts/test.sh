#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test suite through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh" -DPANO_WERROR=ON "$@"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
