#!/usr/bin/env bash
# Builds the Debian packages kelm and kelm-ui (a Release build without the
# tests) into build-package/ (or $BUILD_DIR) and prints their paths. Extra
# arguments go to cmake's configure step (-DKELM_BUILD_DESKTOP=OFF leaves
# kelm-ui out; -DKELM_PACKAGE_MAINTAINER="Name <address>" names the
# maintainer). Install them with `sudo apt install ./build-package/kelm_*.deb`
# (and ./build-package/kelm-ui_*.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-package}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_WERROR=OFF "$@"
cmake --build "$build_dir" -j "$(nproc)"
(cd "$build_dir" && cpack -G DEB)
ls "$build_dir"/kelm*_*.deb
