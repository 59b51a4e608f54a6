#!/usr/bin/env bash
# The test command: installs what is needed, checks the layout of the C++
# files, builds, and runs every test,
# then the unit tests and those labelled "sanitize" again under the address and
# undefined-behaviour sanitizers, then the fuzz targets for a short fixed count
# each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# Every C++ file laid out as .clang-format says.
scripts/format.sh --check
# Includes that match the links, private headers kept in their package, no
# POSIX in the shared code (a configure, no build).
scripts/layering.py

# The main build is the Release build that packagers make.
scripts/build.sh
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)

# With debug information, so that the sanitizers' reports name lines.
BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo scripts/build.sh -DKELM_SANITIZE=ON \
  -DKELM_BUILD_DESKTOP=OFF
# Full stacks (slow unwinding), so that the suppressions of leaks inside
# libraries can name the library function.
export ASAN_OPTIONS=fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp
# The unit tests, and the tests labelled "sanitize": the engine's own
# tests with real servers and adapters, where its tasks meet.
(cd build-asan && ctest --output-on-failure -j "$(nproc)" -L 'unit|sanitize' --timeout 600)
unset ASAN_OPTIONS LSAN_OPTIONS

scripts/fuzz.sh
