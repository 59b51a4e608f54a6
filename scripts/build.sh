#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR): the Release build that
# packagers make ($BUILD_TYPE names another), with warnings as errors. Extra
# arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DKELM_WERROR=ON "$@"
cmake --build "$build_dir" -j "$(nproc)"
