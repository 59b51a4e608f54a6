#!/usr/bin/env bash
# The test command: installs what is needed, checks the layout of the C++
# files, builds, and runs every test; then the unit, system and end-to-end
# tests again under the address and undefined-behaviour sanitizers, the
# tests of the engine, the peer connection, the signal client, ICE and the
# queues under the thread sanitizer, and the fuzz targets for a short fixed
# count each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# This runs as root with every package of scripts/deps.sh: a test that
# finds no root, tool or namespace here fails instead of skipping
# (tests/net/skip.h). Only the tests of the service manager that this
# machine does not run (SysV init where systemd runs) skip.
export KELM_REQUIRE_SYSTEM_TESTS=1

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
# Every unit, system and end-to-end test: the tunnel interface's devices and
# firewall, the peer and proxy paths, the engine, the service layer, and the
# meshes of real kelm members, whose kelm and development servers are this
# build's too. All end-to-end tests fit in CI's time (docs/performance.md);
# left out are only the tests of the Debian packages and of the service in
# a container (labels "package" and "container"), which install the Release
# build's packages.
(cd build-asan && ctest --output-on-failure -j "$(nproc)" -L 'unit|system|e2e' \
  -LE 'package|container' --timeout 600)
unset ASAN_OPTIONS LSAN_OPTIONS

# The thread sanitizer (clang, so that the lock annotations are checked in
# the tests too) on the tests where threads meet: the engine's, the peer
# connection's, the signal client's, ICE's, and util's (the serial queue,
# the task group, the contexts). Only their programs are built; ctest runs
# what was built. The libraries' own reports are suppressed by library in
# scripts/tsan.supp.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELM_WERROR=ON -DKELM_SANITIZE_THREAD=ON -DKELM_BUILD_DESKTOP=OFF
cmake --build build-tsan -j "$(nproc)" --target engine_test engine_e2e_test \
  engine_system_test peer_test peer_system_test signal_client_test \
  signal_keepalive_test ice_test ice_system_test util_test
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1"
(cd build-tsan && ctest --output-on-failure -j "$(nproc)" -L 'unit|system|e2e' --timeout 600)
unset TSAN_OPTIONS

scripts/fuzz.sh
