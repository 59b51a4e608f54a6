#!/usr/bin/env bash
# The main job, as root on one machine: installs what is needed, builds what
# is missing, and runs kelm-demo (tools/demo): the development server and
# coturn in a network namespace of their own, three members in three more
# (two on one LAN, one behind another NAT) registered with `kelm init` and
# running `kelm up`, each pinging the others over the mesh, and the way each
# pair took. Everything it made is removed again, also on Ctrl+C or a
# failure; no traffic leaves the namespaces it made.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release}
cmake --build "$build_dir" -j "$(nproc)" --target kelm kelm-devserver kelm-demo
exec "$build_dir/bin/kelm-demo"
