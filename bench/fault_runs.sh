#!/usr/bin/env bash
# The fault and churn tests at their full counts, each case in a process of
# its own and all side by side, and one table of what they measured:
#
#   sudo bench/fault_runs.sh            # builds into build/ first
#   BUILD_DIR=b KELM_CHURN_UPDATES=100 KELM_CONFIG_KILLS=50 sudo -E bench/fault_runs.sh
#
# Counts: KELM_CHURN_UPDATES management updates in a row (1000 unless set)
# and KELM_CONFIG_KILLS kills of kelm up during its configuration writes
# (200 unless set). The churn case takes about a second per update. Needs
# what the end-to-end tests need: root, /dev/net/tun, wireguard-go, coturn.
# Each case's whole output stays in the folder that the last line names.
#
# The tests themselves bound these times only loosely (so that a loaded
# machine does not fail them); the targets are here: a vanished peer
# removed and tried again within 15 s, the mesh whole again within 30 s of
# a service's return. A figure over its target fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
export KELM_CHURN_UPDATES=${KELM_CHURN_UPDATES:-1000}
export KELM_CONFIG_KILLS=${KELM_CONFIG_KILLS:-200}

if [[ $(id -u) -ne 0 ]]; then
  echo "fault_runs.sh: the fault tests need root" >&2
  exit 1
fi

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_DESKTOP=OFF >/dev/null
fi
cmake --build "$build_dir" -j 4 --target kelm kelm-devserver mesh_faults_e2e_test \
  config_kill_e2e_test >/dev/null

bin=$build_dir/bin
out=$(mktemp -d "${TMPDIR:-/tmp}/kelm-fault-runs.XXXXXX")
# A failed case leaves each member's whole log here too.
export KELM_KEEP_LOGS=$out

# One case per process: "binary case".
cases=()
while read -r suite_case; do
  cases+=("mesh_faults_e2e_test $suite_case")
done < <("$bin/mesh_faults_e2e_test" --gtest_list_tests |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
cases+=("config_kill_e2e_test ConfigKillTest.FileStaysWholeWithItsKey")

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait
  exit 130
}
trap stop INT TERM

start=$(date +%s)
for c in "${cases[@]}"; do
  read -r binary name <<<"$c"
  # A case that hangs ends after two hours; its output says how far it came.
  timeout 7200 "$bin/$binary" --gtest_filter="$name" >"$out/$name.log" 2>&1 &
  pids+=($!)
done
status=0
results=()
for i in "${!cases[@]}"; do
  if wait "${pids[$i]}"; then results+=(passed); else results+=(FAILED); status=1; fi
done
trap - INT TERM

echo "Fault runs on $(nproc) cores, $(date -u +%Y-%m-%dT%H:%MZ), $((($(date +%s) - start) / 60)) min;" \
  "KELM_CHURN_UPDATES=$KELM_CHURN_UPDATES KELM_CONFIG_KILLS=$KELM_CONFIG_KILLS"
echo
# The target of a figure line (seconds), or nothing.
target_of() {
  case $1 in
    "vanished peer"*" after "*" s") echo 15 ;;
    *"mesh whole again after "*" s") echo 30 ;;
  esac
}

echo "| Case | Figure | Target | Case result |"
echo "|---|---|---|---|"
for i in "${!cases[@]}"; do
  read -r _ name <<<"${cases[$i]}"
  figures=$(sed -n 's/^figure: //p' "$out/$name.log")
  if [[ -z $figures ]]; then figures="(no figure)"; fi
  while IFS= read -r f; do
    target=$(target_of "$f")
    met=-
    if [[ -n $target ]]; then
      seconds=${f% s}
      seconds=${seconds##* }
      if awk -v s="$seconds" -v t="$target" 'BEGIN { exit !(s <= t) }'; then
        met="within $target s"
      else
        met="OVER $target s"
        status=1
      fi
    fi
    echo "| ${name#*.} | $f | $met | ${results[$i]} |"
  done <<<"$figures"
done
echo
echo "Output of each case: $out"
exit $status
