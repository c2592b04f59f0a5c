#!/usr/bin/env bash
# A run of a few minutes whose resident memory must stay flat: COMMAND runs for SECONDS, its resident
# size (VmRSS) is read every few seconds, and the run fails when a reading after the first WARMUP
# seconds lies more than GROWTH_KIB above the first of them, or any reading above MAX_KIB. Then the
# command gets SIGINT, and the run fails unless it ends with 128 + SIGINT (as qs4_soak does when
# stopped) and said "0 failed".
#
#   tests/soak/memory_flat.sh SECONDS WARMUP MAX_KIB GROWTH_KIB -- COMMAND...
set -uo pipefail

if [ $# -lt 6 ] || [ "$5" != -- ]; then
  echo "usage: $0 SECONDS WARMUP MAX_KIB GROWTH_KIB -- COMMAND..." >&2
  exit 2
fi
seconds=$1 warmup=$2 max_kib=$3 growth_kib=$4
shift 5

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1 </dev/null &
pid=$!

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null; }

first=
readings=()
failed=0
for ((t = 0; t < seconds; t += 5)); do
  sleep 5
  kib=$(rss)
  if [ -z "$kib" ]; then
    echo "memory_flat: the command ended before its time:"
    cat "$out"
    exit 1
  fi
  readings+=("$((t + 5)) s: $kib KiB")
  [ "$kib" -gt "$max_kib" ] && failed=1
  if [ $((t + 5)) -ge "$warmup" ]; then
    [ -z "$first" ] && first=$kib
    [ "$kib" -gt $((first + growth_kib)) ] && failed=1
  fi
done
kill -INT "$pid"
wait "$pid"
status=$?

echo "memory_flat: resident size every 5 s: ${readings[*]}"
echo "memory_flat: after ${warmup} s at most ${growth_kib} KiB above ${first} KiB, always at most ${max_kib} KiB"
tail -3 "$out"
if [ "$failed" -ne 0 ]; then
  echo "memory_flat: the resident size grew"
  exit 1
fi
if [ "$status" -ne 130 ] || ! grep -q ' 0 failed' "$out"; then
  echo "memory_flat: the command ended with status $status (130 expected), or a pass failed"
  exit 1
fi
echo "memory_flat: flat"
