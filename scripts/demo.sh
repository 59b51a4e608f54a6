#!/usr/bin/env bash
# The main job: installs what is needed, builds, and shows kelm at work on
# this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
build/bin/kelm version
