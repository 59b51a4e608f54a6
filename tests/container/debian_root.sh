#!/usr/bin/env bash
# The Debian root that the container tests boot with systemd, made once per
# machine and kept outside the checkout:
#
#   debian_root.sh ROOT [PACKAGES]
#
# makes ROOT with debootstrap (a minbase root with systemd, the machine's
# Debian release, from the mirror that apt here uses) unless ROOT.ready
# says that ROOT is complete for this recipe, and then installs into it
# what the packages in the folder PACKAGES (*.deb) depend on, so that they
# install inside a container without a network. It holds the machine's
# lock of the container tests meanwhile: no container boots the root while
# it changes. Containers boot overlays of it; the root changes only here.
set -euo pipefail
root=$1
packages_dir=${2:-}
ready=$root.ready

exec 9>/run/lock/kelm-container-test.lock
flock 9

. /etc/os-release
suite=$VERSION_CODENAME
packages=systemd,systemd-sysv,dbus,iproute2,nftables,iptables,wireguard-go,procps,ca-certificates,sudo,iputils-ping
# Its first line; change it whenever the steps below change, so that roots
# made before are made anew.
recipe="debootstrap minbase $suite $packages networkd 1"

# The machine's mirror for a suite, from the deb822 or the one-line form
# of apt's sources; empty when it names none.
mirror() {
  awk -v suite="$1" '
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && uri != "") { print uri; exit } }
    $1 == "deb" && $3 == suite { print $2; exit }
  ' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true
}

# A command inside the root (not booted), with /proc and /dev, and the
# machine's network for apt.
in_root() {
  unshare -m --propagation private -- sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && exec chroot "$root" "$@"
  ' sh "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}

if [ "$(head -n 1 "$ready" 2>/dev/null)" != "$recipe" ]; then
  echo "debian_root.sh: making $root ($recipe)" >&2
  rm -rf "$root" "$root.new" "$ready"
  mkdir -p "$(dirname "$root")"
  main=$(mirror "$suite")
  debootstrap --variant=minbase --include="$packages" "$suite" "$root.new" \
    "${main:-http://deb.debian.org/debian}" >&2
  # Updates and security fixes too, from where the machine gets them.
  for s in "$suite-updates" "$suite-security"; do
    uri=$(mirror "$s")
    [ -z "$uri" ] || echo "deb $uri $s main" >>"$root.new/etc/apt/sources.list"
  done
  # The tests give the container's network interface its address through
  # systemd-networkd, which brings it up again at every boot.
  systemctl --root="$root.new" enable systemd-networkd >&2
  mv "$root.new" "$root"
  in_root apt-get update >&2
  echo "$recipe" >"$ready"
fi

# What the packages depend on, but for each other.
depends() {
  local names deb
  names=$(for deb in "$packages_dir"/*.deb; do dpkg-deb -f "$deb" Package; done)
  for deb in "$packages_dir"/*.deb; do
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' |
      while read -r name rest; do
        grep -qxF "$name" <<<"$names" || echo "$name $rest"
      done
  done | sort -u | paste -sd, | sed 's/ ,/,/g; s/ *$//'
}

if [ -n "$packages_dir" ]; then
  needs=$(depends)
  if ! grep -qxF "satisfied: $needs" "$ready"; then
    # The lists may have grown old, and the versions they name gone.
    in_root apt-get satisfy -y --no-install-recommends "$needs" >&2 ||
      { in_root apt-get update >&2 && in_root apt-get satisfy -y --no-install-recommends "$needs" >&2; }
    in_root apt-get clean
    echo "satisfied: $needs" >>"$ready"
  fi
fi
