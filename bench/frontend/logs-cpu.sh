#!/usr/bin/env bash
# The logs page on a full log: CPU time of the web process per minute with the logs page open on
# 1000 lines (aim: under 2 % of one core), at rest and while lines keep coming. Runs the settings
# end-to-end test with measuring pauses of SECONDS each (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node e2e/settings.mjs --build "${BUILD:-build}" --logs-cpu-seconds "${1:-60}"
