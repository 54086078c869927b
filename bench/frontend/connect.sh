#!/usr/bin/env bash
# One-click connect in the real window: time from the click on the pill to the page showing
# 已连接, median of RUNS (default 10), with where the time goes (aim: at most 400 ms), and the
# system-proxy step beside the same networksetup calls run from a shell between the connects
# (aim: within 1.2×). Runs the connection end-to-end test with RUNS timed connects first.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node e2e/connection.mjs --build "${BUILD:-build}" --connect-runs "${1:-10}"
