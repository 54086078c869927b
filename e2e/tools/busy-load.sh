#!/usr/bin/env bash
# Keeps the machine loaded while suites run, to try their waits: N busy loops (default twice
# the cores) for SECONDS (default 900), all ended on exit or Ctrl-C.
#
#   e2e/tools/busy-load.sh [N] [SECONDS] & scripts/test --e2e
set -u
n=${1:-$(($(nproc) * 2))}
secs=${2:-900}
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; exit 0' EXIT INT TERM
for ((i = 0; i < n; i++)); do
  timeout "$secs" sh -c 'while :; do :; done' &
  pids+=($!)
done
wait
