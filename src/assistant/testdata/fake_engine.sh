#!/bin/sh
# A stand-in for the agent in tests: FAKE_ENGINE_MODE picks what it does.
#   env      prints its folder and the variables a start sets, then echoes every input line
#   lines    prints a "\r\n" line, blank lines, a line that is not UTF-8, then echoes
#   exit     exits with FAKE_ENGINE_CODE at once
#   deaf     never reads its input (a send then fills the pipe and blocks)
#   flood    prints FAKE_ENGINE_LINES lines of FAKE_ENGINE_BYTES bytes, then echoes
#   spawn    starts long-lived children as MCP servers do, one in its own group and session
#            and one that leaves its own grandchild behind, writes their pids to
#            FAKE_ENGINE_PIDS, prints "spawned", then exits when FAKE_ENGINE_CODE is set, sleeps
#            without reading when FAKE_ENGINE_HOLD is, and echoes otherwise
# "--version" prints "codex-cli 0.177.3".
if [ "$1" = "--version" ]; then
  printf 'codex-cli 0.177.3\n'
  exit 0
fi
case "$FAKE_ENGINE_MODE" in
  env)
    printf 'cwd=%s\n' "$(pwd)"
    printf 'args=%s\n' "$*"
    for name in CODEX_HOME QEL_API_KEY QEL_BASE_URL QEL_IMAGE_DIR RUST_LOG PATH; do
      eval "value=\${$name}"
      printf 'env:%s=%s\n' "$name" "$value"
    done
    printf 'proxy=[%s%s%s%s%s%s]\n' "$HTTP_PROXY" "$HTTPS_PROXY" "$ALL_PROXY" "$http_proxy" "$https_proxy" "$all_proxy"
    ;;
  lines)
    printf 'crlf\r\n   \n\n'
    printf '\377\376bad\n'
    printf 'after\n'
    printf 'to stderr\n\377\n' >&2
    ;;
  exit)
    exit "${FAKE_ENGINE_CODE:-0}"
    ;;
  deaf)
    printf 'deaf\n'
    exec sleep 600
    ;;
  spawn)
    sleep 300 </dev/null >/dev/null 2>&1 &
    echo $! > "$FAKE_ENGINE_PIDS.group"
    setsid sleep 300 </dev/null >/dev/null 2>&1 &
    echo $! > "$FAKE_ENGINE_PIDS.session"
    setsid sh -c 'sleep 300 & echo $! > "$1"; wait' sh "$FAKE_ENGINE_PIDS.grandchild" </dev/null >/dev/null 2>&1 &
    while [ ! -s "$FAKE_ENGINE_PIDS.grandchild" ]; do sleep 0.01; done
    cat "$FAKE_ENGINE_PIDS.group" "$FAKE_ENGINE_PIDS.session" "$FAKE_ENGINE_PIDS.grandchild" > "$FAKE_ENGINE_PIDS.tmp"
    mv "$FAKE_ENGINE_PIDS.tmp" "$FAKE_ENGINE_PIDS"
    printf 'spawned\n'
    if [ -n "$FAKE_ENGINE_CODE" ]; then exit "$FAKE_ENGINE_CODE"; fi
    if [ -n "$FAKE_ENGINE_HOLD" ]; then exec sleep 600; fi
    ;;
  flood)
    awk -v n="${FAKE_ENGINE_LINES:-1000}" -v b="${FAKE_ENGINE_BYTES:-300}" 'BEGIN {
      pad = ""; for (i = 0; i < b; i++) pad = pad "x";
      for (i = 0; i < n; i++) { s = sprintf("%08d", i) pad; print substr(s, 1, b) }
    }'
    ;;
esac
while IFS= read -r line; do
  printf 'echo:%s\n' "$line"
done
