#!/bin/sh
# Stands in for kelm in the desktop tests: records every call and answers
# as kelm does. Its state lives in the folder $KELM_STAND_IN_DIR:
#   calls       one line per call, each argument in brackets
#   service     "running" or "stopped"; without it the service is not installed
#   hold        while present, every call waits before it answers
#   rendezvous  when present, a number N: "service start" first waits (up to
#               20 s) until N starts have begun, and fails without them
#   setup-key   what `init --setup-key-file -` read on standard input, the
#               one line end at its end taken off as kelm does
# `init` writes the configuration file where kelm does by default
# ($PROGRAMDATA/Kelm/config.json), with the address 100.100.0.7/16 for a
# non-empty key, and refuses an empty one as kelm does.
set -u
dir=${KELM_STAND_IN_DIR:?}
line=
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$dir/calls"
while [ -e "$dir/hold" ]; do sleep 0.05; done
# kelm's log lines go to standard error, which the window never reads.
echo "stand-in log line" >&2

service=$(cat "$dir/service" 2>/dev/null || true)
case "${1:-} ${2:-}" in
  "service start")
    if [ -f "$dir/rendezvous" ]; then
      : > "$dir/begun.$$"
      i=0
      while [ "$(ls "$dir" | grep -c '^begun\.')" -lt "$(cat "$dir/rendezvous")" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && exit 3
        sleep 0.1
      done
      echo "KeLm service has been started by $$"
      exit 0
    fi
    [ "$service" = stopped ] || exit 1
    echo running > "$dir/service"
    echo "KeLm service has been started"
    ;;
  "service stop")
    [ "$service" = running ] || exit 1
    echo stopped > "$dir/service"
    echo "KeLm service has been stopped"
    ;;
  "service status")
    case "$service" in
      running) echo "KeLm service Running" ;;
      stopped) echo "KeLm service Stopped" ;;
      *) exit 1 ;;
    esac
    ;;
  "init --setup-key-file")
    [ "${3:-}" = - ] || exit 1
    # Every byte, the line ends too, up to a marker that $(...) keeps.
    key=$(cat; printf x)
    key=${key%x}
    key=${key%"
"}
    printf '%s' "$key" > "$dir/setup-key"
    if [ -z "$key" ]; then
      echo "--setup-key-file: standard input holds no key"
      exit 0
    fi
    mkdir -p "$PROGRAMDATA/Kelm"
    printf '{"WgAddr": "100.100.0.7/16"}' > "$PROGRAMDATA/Kelm/config.json"
    echo "register success"
    ;;
  *)
    exit 1
    ;;
esac
