#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or
# $FUZZ_BUILD_DIR) and runs each for a fixed number of inputs ($FUZZ_RUNS,
# 20000 by default) from a fixed seed. A crash, a sanitizer report or an
# input that takes longer than a minute fails the script and leaves the
# input beside it (crash-*, timeout-*). Longer runs: fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
runs=${FUZZ_RUNS:-20000}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELM_FUZZ=ON -DKELM_WERROR=ON -DKELM_BUILD_TESTS=OFF -DKELM_BUILD_DESKTOP=OFF
cmake --build "$build_dir" -j "$(nproc)" --target fuzz_all

while read -r target; do
  [ -n "$target" ] || continue
  name=$(basename "$target")
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name, $runs inputs"
  "$target" -runs="$runs" -seed=1 -timeout=60 -artifact_prefix="$build_dir/" "$corpus" "${seeds[@]}"
done < "$build_dir/fuzz_targets.txt"
