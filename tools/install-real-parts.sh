#!/usr/bin/env bash
# Installs the real parts the tests meet, beyond the compiler and GoogleTest, when missing: libiscsi (the
# iSCSI initiator library the bench's iSCSI device is built on), tgt (the iSCSI target the real-target
# tests run on 127.0.0.1) and sigrok-cli (the logic-analyzer program the waveform tests open the
# bench's VCD files with, and run the project's SCSI decoder in). Needs root to install; does nothing
# when all are there. tgt's own service is never started: the tests run a tgtd of their own.
#
#   tools/install-real-parts.sh [build | screenshot]
#
# With `build`, only what the program links (libiscsi, for --iscsi); without root it then only names
# what is missing, since the program builds without it. With `screenshot`, only what
# tools/gtkwave-screenshot.sh needs to take a picture of GTKWave on a virtual screen (gtkwave, Xvfb,
# xdotool and ImageMagick's import); no test needs them.
set -euo pipefail

parts=${1:-test}
only_build=0
[ "$parts" = build ] && only_build=1

need=()
case "$parts" in
  build | test)
    pkg-config --exists libiscsi 2>/dev/null || need+=(libiscsi-dev)
    command -v pkg-config >/dev/null || need+=(pkg-config)
    ;;&
  test)
    { [ -x /usr/sbin/tgtd ] && [ -x /usr/sbin/tgtadm ]; } || need+=(tgt)
    command -v sigrok-cli >/dev/null || need+=(sigrok-cli)
    ;;
  screenshot)
    command -v gtkwave >/dev/null || need+=(gtkwave)
    command -v xvfb-run >/dev/null || need+=(xvfb xauth)
    command -v xdotool >/dev/null || need+=(xdotool)
    command -v import >/dev/null || need+=(imagemagick)
    ;;
  build) ;;
  *) echo "install-real-parts: unknown set '$parts' (build, screenshot, or none for what the tests need)" >&2; exit 2 ;;
esac
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "install-real-parts: missing ${need[*]}; run as root to install them (apt-get install ${need[*]})" >&2
  [ "$only_build" -eq 1 ] && exit 0
  exit 1
fi

# Installing tgt must not start its service: a packaged tgtd would listen on every address. Where no
# policy says otherwise, forbid service starts for the length of the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" -eq 1 ]; then rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
. "$(dirname "$0")/apt-update-once.sh"
apt_update_once
apt-get install -y -qq --no-install-recommends "${need[@]}"
