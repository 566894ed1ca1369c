#!/usr/bin/env bash
# Our server (full chain) against a bare POCO server answering the same bytes, measured with wrk on loopback in
# one run. Run by hand after a Release build: bench/wrk_compare.sh [path/to/http_bench]
# WRK_ARGS overrides the load (default "-t2 -c16 -d5s"); both servers always get the same settings.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build/http_bench}"
wrk_args="${WRK_ARGS:--t2 -c16 -d5s}"
min_ratio=0.70

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 2; }
[ -x "$bin" ] || { echo "$bin not found: build the project first" >&2; exit 2; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts one server on a free port it picks itself and sets the variable named $2 to that port.
start_server() {
  local mode="$1" var="$2" line=""
  REZO_BENCH_SERVE="$mode" REZO_BENCH_PORT=0 "$bin" >"$tmp/$mode.out" 2>"$tmp/$mode.err" &
  pids+=("$!")
  for _ in $(seq 100); do
    line="$(head -n1 "$tmp/$mode.out" 2>/dev/null || true)"
    [ -n "$line" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! "$line" =~ ^$mode\ ([0-9]+)$ ]]; then
    echo "the $mode server did not start:" >&2
    cat "$tmp/$mode.err" >&2
    exit 1
  fi
  printf -v "$var" '%s' "${BASH_REMATCH[1]}"
}

start_server bare bare_port
start_server ours ours_port
echo "bare on 127.0.0.1:$bare_port, ours on 127.0.0.1:$ours_port, wrk $wrk_args"

# shellcheck source=bench/wrk_pair.sh
source "$root/bench/wrk_pair.sh"
failed=0
for target in /v1/bench/ping /; do
  # shellcheck disable=SC2086
  wrk_pair "$target" "$min_ratio" "http://127.0.0.1:$bare_port$target" "http://127.0.0.1:$ours_port$target" \
    $wrk_args || failed=1
done
exit "$failed"
