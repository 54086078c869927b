#!/usr/bin/env bash
# The front end at rest on a live connection: CPU time of the web process per minute with the
# network panel open and connected (aim: under 0.5 % of one core). Runs the connection end-to-end
# test with a measuring pause of SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node e2e/connection.mjs --build "${BUILD:-build}" --cpu-seconds "${1:-60}"
