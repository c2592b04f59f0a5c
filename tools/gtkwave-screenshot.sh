#!/usr/bin/env bash
# A picture of the bench's waveform as GTKWave opens it from the save file beside it: build/qs4 runs
# KEYS (default: a Read (6) from the SCSI menu) with the bench options given and --vcd, then GTKWave
# opens the save file on a virtual X screen and the screen is written to OUT.png. Installs gtkwave,
# Xvfb, xdotool and ImageMagick first when they are missing (as root, tools/install-real-parts.sh
# screenshot). For a person to look at; no test runs it.
#
#   tools/gtkwave-screenshot.sh OUT.png [KEYS [bench options]]
set -euo pipefail

out=${1:?usage: tools/gtkwave-screenshot.sh OUT.png [KEYS [bench options]]}
keys=${2:-'e08\r q'}
shift $(($# >= 2 ? 2 : 1))
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
cd "$(dirname "$0")/.."
tools/install-real-parts.sh screenshot
[ -x build/qs4 ] || make

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf "$keys" | build/qs4 "${@:---no-peer}" --vcd "$dir/bus.vcd" >/dev/null 2>"$dir/report.txt"
# GTKWave on a screen a little larger than its window; the picture once its window is up and drawn.
timeout 60 xvfb-run -a -s "-screen 0 1440x760x24" sh -c '
  gtkwave "$1" >"$3/gtkwave.log" 2>&1 &
  pid=$!
  xdotool search --sync --onlyvisible --name GTKWave >/dev/null
  sleep 1
  import -window root "$2"
  kill $pid' sh "$dir/bus.gtkw" "$out" "$dir"
echo "gtkwave-screenshot: $out"
