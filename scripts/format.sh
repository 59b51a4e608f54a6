#!/usr/bin/env bash
# Lays out every C++ file of the tree as .clang-format says. With --check it
# changes nothing and fails, naming the places, where a file differs (the
# test command runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
