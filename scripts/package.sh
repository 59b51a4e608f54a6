#!/usr/bin/env bash
# Builds the Debian package of kelm and kelm-ui (a Release build without the
# tests) into build-package/ (or $BUILD_DIR) and prints its path. Extra
# arguments go to cmake's configure step (-DKELM_BUILD_DESKTOP=OFF leaves
# kelm-ui out). Install it with `sudo apt install ./build-package/kelm_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-package}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_WERROR=OFF "$@"
cmake --build "$build_dir" -j "$(nproc)"
(cd "$build_dir" && cpack -G DEB)
ls "$build_dir"/kelm_*.deb
