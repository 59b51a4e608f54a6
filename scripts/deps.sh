#!/usr/bin/env bash
# Installs every Debian package that building, testing and running kelm
# needs. Safe to run again; needs root.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git ca-certificates openssl
  libsodium-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libcli11-dev zlib1g-dev
  libcurl4-openssl-dev libssl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libnice-dev libglib2.0-dev libnl-route-3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # the layout check of the C++ files (scripts/format.sh), and the layering
  # check (scripts/layering.py)
  clang-format python3
  # what the program and its tests run
  wireguard-go wireguard-tools iproute2 nftables procps coturn iperf3 iputils-ping
  util-linux xvfb xauth chromium
  # host firewalls that the tunnel's firewall rule must get through
  iptables
  # kelm-ui opens web addresses with gio
  libglib2.0-bin
  # the service managers: SysV init scripts and systemd (systemd-analyze checks units)
  init-system-helpers systemd
  # the Debian packages: their manual page from kelm's help, and their check
  help2man lintian
  # a Debian machine with systemd in a container for the tests of the packages and the service
  debootstrap systemd-container
  # the desktop window: fonts for its texts; its tests click and take screenshots
  fonts-wqy-microhei fonts-noto-color-emoji xdotool imagemagick
)

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/deps.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The page is built with the machine's Node.js and npm; Debian's serve
# where there are none.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
