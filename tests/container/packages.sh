#!/usr/bin/env bash
# Packs the Debian packages of a build (CPack, from what the install rules
# name: no second build) into BUILD/packages, and checks them with lintian:
# an error of lintian fails.
#
#   packages.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/packages" >/dev/null
rm -rf "$build/packages/_CPack_Packages"
ls "$build"/packages/*.deb
# It only reads the packages: running as root needs no warning.
lintian --fail-on error --allow-root "$build"/packages/*.deb
