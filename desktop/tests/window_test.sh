#!/usr/bin/env bash
# The real window under Xvfb: kelm-ui (a copy, with the stand-in kelm beside
# it) opens its window, shows the page, joins with a typed key, starts the
# service and ends cleanly on SIGTERM. Screenshots stay in the artefact
# folder.
#
#   window_test.sh KELM_UI STAND_IN ARTEFACT_DIR
set -euo pipefail
kelm_ui=$1 stand_in=$2 artefacts=$3
mkdir -p "$artefacts"

T0='请输入网络ID，点击按钮加入网络 👇'
T1='点击下方按钮开启Kelm网络'
T2='点击下方按钮关闭Kelm网络'
title='Kelm-新一代超级网络'

work=$(mktemp -d /tmp/kelm-window-test.XXXXXX)
xvfb_pid= ui_pid=
cleanup() {
  [ -n "$ui_pid" ] && kill -KILL "$ui_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- page text:" >&2; cat "$work/text" >&2 2>/dev/null || true
  echo "--- kelm-ui output:" >&2; cat "$work/ui.log" >&2 2>/dev/null || true
  exit 1
}

# The program finds kelm beside itself, so it runs from a folder of its own.
mkdir -p "$work/bin" "$work/state" "$work/data"
cp "$kelm_ui" "$work/bin/kelm-ui"
cp "$stand_in" "$work/bin/kelm"
# Run as root, kelm-ui runs only a kelm that root alone can change.
chmod 755 "$work/bin" "$work/bin/kelm"
echo stopped > "$work/state/service"

# Without a display the shell cannot start: one line on standard error.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$work/bin/kelm-ui" > "$work/nodisplay.out" 2> "$work/nodisplay.err" ||
  status=$?
[ $status = 1 ] || fail "without a display kelm-ui ended with status $status"
[ "$(cat "$work/nodisplay.err")" = "Error: cannot open display: " ] ||
  fail "without a display: $(cat "$work/nodisplay.err")"

# Xvfb picks a free display and tells it on a descriptor.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

PROGRAMDATA="$work/data" KELM_STAND_IN_DIR="$work/state" KELM_UI_TEXT_DUMP="$work/text" \
  "$work/bin/kelm-ui" > "$work/ui.log" 2>&1 &
ui_pid=$!

# Clicks at a point of the window, then rests the pointer in an empty corner
# of it: toasts wait while the pointer is over them or the window has lost
# the focus.
click() {
  xdotool mousemove --window "$window" "$1" "$2" click 1 mousemove --window "$window" 5 5
}

# Toasts at the bottom can cover the icon: wait until they have gone.
wait_no_toasts() {
  for _ in $(seq 100); do
    grep -qE "$1" "$work/text" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "toasts stayed: $1"
}

shot() {  # the window's part of the screen
  import -window root -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage "$1"
}

wait_text() {  # waits until the page shows every given text
  for _ in $(seq 300); do
    local all=1
    for t in "$@"; do grep -qF -- "$t" "$work/text" 2>/dev/null || all=0; done
    [ $all = 1 ] && return 0
    kill -0 "$ui_pid" 2>/dev/null || fail "kelm-ui ended"
    sleep 0.1
  done
  fail "the page never showed: $*"
}

# (A search can meet a window that is still being made and fail: ask again.)
window=
for _ in $(seq 150); do
  window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1) || true
  [ -n "$window" ] && break
  kill -0 "$ui_pid" 2>/dev/null || fail "kelm-ui ended"
  sleep 0.2
done
[ -n "$window" ] || fail "no window"
[ "$(xdotool getwindowname "$window")" = "$title" ] || fail "title"
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" = 512 ] && [ "$HEIGHT" = 384 ] || fail "window is ${WIDTH}x$HEIGHT"
# Centred on the 1024x768 screen.
[ "$X" = 256 ] && [ "$Y" = 192 ] || fail "window at $X,$Y"

wait_text "$T0" "入网"
# The logo and the font are painted after the text has arrived: look again
# until the logo's yellow-green shows in its place at the top.
green_share() {
  convert "$1" -crop 120x120+196+25 +repage -fill black -fuzz 12% +opaque '#9acd32' \
    -format '%[fx:mean]' info:
}
for _ in $(seq 50); do
  shot "$artefacts/kelm-ui-not-joined.png"
  logo=$(green_share "$artefacts/kelm-ui-not-joined.png")
  awk -v m="$logo" 'BEGIN { exit !(m > 0.02) }' && break
  sleep 0.2
done
awk -v m="$logo" 'BEGIN { exit !(m > 0.02) }' || fail "no logo (green share $logo)"
colours=$(identify -format '%k' "$artefacts/kelm-ui-not-joined.png")
[ "$colours" -gt 100 ] || fail "only $colours colours: the page did not render"
# The status line holds dark text on the light window background.
status=$(convert "$artefacts/kelm-ui-not-joined.png" -crop 300x20+106+169 +repage \
  -colorspace gray -format '%[fx:minima]' info:)
awk -v m="$status" 'BEGIN { exit !(m < 0.4) }' || fail "no status line (darkest $status)"

# Join: type a key full of shell characters and press the button.
key="a key 'q' \"d\" \$(touch pwned); x|y"
click 211 229
xdotool type --delay 10 "$key"
# The button by the keyboard, so the press comes after the last typed key.
xdotool key Tab Return
wait_text "恭喜你入网成功！" "$T1"
[ "$(cat "$work/state/calls")" = "[init][--setup-key-file][-]" ] ||
  fail "kelm ran with $(cat "$work/state/calls")"
[ "$(cat "$work/state/setup-key")" = "$key" ] ||
  fail "kelm read the key $(cat "$work/state/setup-key")"
[ ! -e pwned ] && [ ! -e "$work/bin/pwned" ] || fail "the key reached a shell"

# Start: the play icon (clicked on its ring) runs kelm and shows the address.
wait_no_toasts "恭喜"
click 256 221
wait_text "开启成功！" "$T2" "100.100.0.7/16"
sleep 0.5
shot "$artefacts/kelm-ui-running.png"
grep -qx '\[service\]\[start\]' "$work/state/calls" || fail "no start"

# Stop, lose the configuration file and start again: the address cannot be
# read, and the page shows the "error" event's text.
wait_no_toasts "开启"
click 256 221
wait_text "关闭成功！" "$T1"
rm "$work/data/Kelm/config.json"
wait_no_toasts "关闭"
click 256 221
wait_text "$T2" "open $work/data/Kelm/config.json: no such file or directory"

# A call still runs when SIGTERM comes: the window closes at once, and the
# program ends only after the call's kelm has ended, with status 0.
: > "$work/state/hold"
wait_no_toasts "开启|open "
click 256 221
for _ in $(seq 100); do grep -qx '\[service\]\[stop\]' "$work/state/calls" && break; sleep 0.1; done
grep -qx '\[service\]\[stop\]' "$work/state/calls" || fail "no stop"
kill -TERM "$ui_pid"
for _ in $(seq 100); do
  [ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null)" ] && break
  sleep 0.1
done
[ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null)" ] || fail "window stayed"
kill -0 "$ui_pid" 2>/dev/null || fail "kelm-ui ended before its call"
child=$(pgrep -P "$ui_pid" -f "$work/bin/kelm" || true)
[ -n "$child" ] || fail "the call's kelm is not a child of kelm-ui"
rm "$work/state/hold"
for _ in $(seq 200); do kill -0 "$ui_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ui_pid" 2>/dev/null && fail "kelm-ui did not end after its call"
status=0
wait "$ui_pid" || status=$?
ui_pid=
[ $status = 0 ] || fail "kelm-ui ended with status $status"
kill -0 "$child" 2>/dev/null && fail "kelm $child outlived kelm-ui"
echo "window test passed; screenshots in $artefacts"
