#!/usr/bin/env bash
# Draws the program's pictures with ImageMagick: the page's animated logo
# (300x300 GIF: a mesh of seven machines whose links light up in turn) and
# the window icon (128x128 RGBA PNG: the same mesh, still). The outputs are
# committed; run this again only to change the pictures.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert   # ImageMagick itself, not a wrapper earlier on PATH
logo=../frontend/src/assets/net.gif
icon=../resources/kelm.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Node positions for a canvas of size $1: the centre and six around it.
nodes() {
  awk -v s="$1" 'BEGIN {
    c = s / 2; r = s * 0.32
    printf "%.1f %.1f\n", c, c
    for (i = 0; i < 6; i++) {
      a = (i * 60 - 90) * 3.14159265 / 180
      printf "%.1f %.1f\n", c + r * cos(a), c + r * sin(a)
    }
  }'
}

# Draw commands for one picture: size, the lit link (-1: none), colours.
mesh() {
  local size=$1 lit=$2 bg=$3 idle=$4 glow=$5
  mapfile -t pts < <(nodes "$size")
  local w=$(awk -v s="$size" 'BEGIN { printf "%.1f", s / 75 }')
  local nr=$(awk -v s="$size" 'BEGIN { printf "%.1f", s / 22 }')
  local cmds=()
  [ "$bg" != none ] && cmds+=(-fill "$bg" -draw "circle $((size / 2)),$((size / 2)) $((size / 2)),0")
  # Links: the ring and the spokes; link k < 6 is a spoke, k >= 6 the ring.
  local k=0
  for i in 1 2 3 4 5 6; do
    local j=$(( i % 6 + 1 ))
    for pair in "0 $i" "$i $j"; do
      set -- $pair
      local colour=$idle
      local idx=$(( $1 == 0 ? i - 1 : i + 5 ))
      [ "$idx" -eq "$lit" ] || [ "$idx" -eq $(( (lit + 6) % 12 )) ] && colour=$glow
      cmds+=(-stroke "$colour" -strokewidth "$w" -draw "line ${pts[$1]// /,} ${pts[$2]// /,}")
    done
  done
  cmds+=(-stroke none)
  for p in "${pts[@]}"; do
    set -- $p
    cmds+=(-fill "$glow" -draw "circle $1,$2 $(awk -v x="$1" -v r="$nr" 'BEGIN { print x + r }'),$2")
  done
  printf '%s\0' "${cmds[@]}"
}

frames=()
for f in $(seq 0 11); do
  mapfile -d '' -t draw < <(mesh 300 "$f" '#1b2636' '#3d5270' '#9acd32')
  "$convert" -size 300x300 xc:'#1b2636' "${draw[@]}" "$tmp/frame$f.png"
  frames+=("$tmp/frame$f.png")
done
"$convert" -delay 12 -loop 0 "${frames[@]}" -layers Optimize "$logo"

mapfile -d '' -t draw < <(mesh 128 -1 '#1b2636' '#9acd32' '#9acd32')
"$convert" -size 128x128 xc:none "${draw[@]}" -define png:color-type=6 "PNG32:$icon"
