#!/usr/bin/env bash
# A signed-in JSON route of the real service (GET /v1/user/info through the access checks, with a real SQLite
# system database and a bound game database) against the bare POCO server's small JSON reply, measured with wrk
# on loopback in one run, at 64 and at 256 connections. Run by hand after a Release build with the benchmarks:
#   bench/signed_in_compare.sh [build folder]
# WRK_ARGS overrides the load besides the connections (default "-t4 -d5s").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
wrk_args="${WRK_ARGS:--t4 -d5s}"
min_ratio=0.30

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 2; }
for b in rezodazezo sso_standin http_bench; do
  [ -x "$build/$b" ] || { echo "$build/$b not found: build with -DBUILD_BENCH=ON first" >&2; exit 2; }
done

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until a command succeeds, for about ten seconds.
wait_for() {
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  return 1
}

sso_port="$(free_port)"
"$build/sso_standin" --port "$sso_port" >"$tmp/sso.out" 2>&1 &
pids+=("$!")
wait_for grep -q 'every device sign-in is granted' "$tmp/sso.out"

port="$(free_port)"
mkdir -p "$tmp/data"
: >"$tmp/data/.env"
(
  cd "$tmp/data"
  exec env -u DB_DRIVER -u DB_PATH SERVER_PORT="$port" VELK_DATA_DIR="$tmp/data" VELK_CAPTURE_PORT="$(free_port)" \
    SSO_ISSUER="http://127.0.0.1:$sso_port" SSO_CLIENT_ID=client_test SSO_JWT_SIGNING_KEY=stand-in-signing-key \
    SSO_ENCRYPTION_KEY="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
    "$build/rezodazezo" >"$tmp/service.out" 2>&1
) &
pids+=("$!")
base="http://127.0.0.1:$port/v1"
wait_for curl -fs "$base/auth/sso/config" || { cat "$tmp/service.out" >&2; exit 1; }

# A session through the device flow, as the login page gets it.
start="$(curl -s -X POST "$base/auth/sso/device/start")"
flow="$(grep -o '"flow_id":"[^"]*"' <<<"$start" | cut -d'"' -f4 || true)"
[ -n "$flow" ] || { echo "device start failed: $start" >&2; exit 1; }
session=""
for _ in $(seq 50); do
  poll="$(curl -s -G --data-urlencode "flow_id=$flow" "$base/auth/sso/device/poll")"
  session="$(grep -o '"session_id":"[^"]*"' <<<"$poll" | cut -d'"' -f4 || true)"
  [ -n "$session" ] && break
done
[ -n "$session" ] || { echo "sign-in failed: $poll (flow $flow from $start)" >&2; exit 1; }
db_id="$(curl -fs -H "X-Session-ID: $session" -d 'name=bench#甲盟' "$base/databases/create" |
  grep -o '"id":[0-9]*' | head -n1 | cut -d: -f2)"
curl -fs -H "X-Session-ID: $session" -d "database_id=$db_id" "$base/user/selectDatabase" >/dev/null

if [ -n "${HOLD:-}" ]; then
  echo "session $session base $base"
  sleep "$HOLD"
  exit 0
fi
REZO_BENCH_SERVE=bare REZO_BENCH_PORT=0 "$build/http_bench" >"$tmp/bare.out" 2>"$tmp/bare.err" &
pids+=("$!")
wait_for grep -qE '^bare [0-9]+$' "$tmp/bare.out"
bare_port="$(awk '{print $2; exit}' "$tmp/bare.out")"
echo "bare on 127.0.0.1:$bare_port, ours on 127.0.0.1:$port (database $db_id), wrk $wrk_args"

# shellcheck source=bench/wrk_pair.sh
source "$root/bench/wrk_pair.sh"
failed=0
for conns in 64 256; do
  # shellcheck disable=SC2086
  wrk_pair "user/info c$conns" "$min_ratio" "http://127.0.0.1:$bare_port/v1/bench/ping" "$base/user/info" \
    $wrk_args -c"$conns" -H "X-Session-ID: $session" || failed=1
done
exit "$failed"
