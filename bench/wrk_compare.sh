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

# Requests per second of one wrk run; any non-2xx reply or socket error fails the comparison.
measure() {
  local port="$1" target="$2" out
  # shellcheck disable=SC2086
  out="$(wrk $wrk_args "http://127.0.0.1:$port$target")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk reported errors on 127.0.0.1:$port$target:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

failed=0
for target in /v1/bench/ping /; do
  declare -A sum=([bare]=0 [ours]=0)
  # Two rounds in opposite order, so a drift of the machine's load weighs on both alike.
  for mode in bare ours ours bare; do
    port_var="${mode}_port"
    rps="$(measure "${!port_var}" "$target")"
    printf '  %-16s %-4s %12.0f req/s\n' "$target" "$mode" "$rps"
    sum[$mode]="$(awk -v a="${sum[$mode]}" -v b="$rps" 'BEGIN {print a + b}')"
  done
  read -r bare_rps ours_rps ratio verdict < <(awk -v b="${sum[bare]}" -v o="${sum[ours]}" -v m="$min_ratio" \
    'BEGIN {r = o / b; printf "%.0f %.0f %.3f %s\n", b / 2, o / 2, r, (r >= m ? "ok" : "BELOW")}')
  printf '%-16s bare %10s req/s  ours %10s req/s  ratio %s (%s, needs >= %s)\n' \
    "$target" "$bare_rps" "$ours_rps" "$ratio" "$verdict" "$min_ratio"
  [ "$verdict" = ok ] || failed=1
  unset sum
done
exit "$failed"
