#!/bin/sh
# Boots a container of the tests (container.cpp runs it through
# `unshare -m`, so the overlay is unmounted when nspawn ends, and in the
# network namespace where the container's link goes):
#
#   boot.sh ROOT UPPER WORK MERGED BRIDGE CONSOLE CGROUP...
#
# MERGED, an overlay of UPPER on ROOT, is what the container sees; BRIDGE
# the bridge that its link joins; CONSOLE the file of its console. It runs
# in the cgroups given (folders that do not exist yet), which nspawn
# divides into its own and the container's, so that it leaves nothing in
# cgroups that others use.
set -e
root=$1 upper=$2 work=$3 merged=$4 bridge=$5 console=$6
shift 6
exec >>"$console" 2>&1
for cgroup in "$@"; do
	mkdir "$cgroup"
	echo $$ >"$cgroup/cgroup.procs"
done
mount -t overlay overlay -o "lowerdir=$root,upperdir=$upper,workdir=$work" "$merged"
# --register=no --keep-unit: the machine's own init may not be systemd.
exec systemd-nspawn -D "$merged" --register=no --keep-unit --private-network \
	--network-bridge="$bridge" --console=read-only -b
