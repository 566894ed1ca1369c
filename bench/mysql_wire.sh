#!/bin/bash
# The session mix stored on a MySQL server across a slow wire (as root): a private MariaDB in a namespace of its
# own, reached through a wire with DELAY ms (default 20) on the server -> client direction, so one round trip
# takes DELAY ms; then capture_path_bench's MySQL session mix against it, once per binary, back to back, RUNS
# times (default 1).
#   bench/mysql_wire.sh BUILD_DIR BENCH_BINARY [BENCH_BINARY ...]
#   e.g. bench/mysql_wire.sh build /tmp/base/capture_path_bench build/capture_path_bench
# The kernel here has no netem: the delay is the lossy link's wire.py (WIRE, by default
# ../shared/tools/lossy-link/wire.py beside the repository) between two veth ends, on one core (WIRE_CPU).
# Namespaces mw-srv, mw-mid, mw-cli on 10.47.0.0/24 (PREFIX and NET choose others). The benchmark reaches the
# server at 127.0.0.1:3306 of its namespace: socat carries that across the wire to the server's own loopback.
# A measurement: it always exits 0 and prints rows/s per repetition.
set -u
build=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
wire=${WIRE:-$root/../shared/tools/lossy-link/wire.py}
cpu=${WIRE_CPU:-$(( $(nproc) - 3 ))}
delay=${DELAY:-20}
runs=${RUNS:-1}
if [ "$(id -u)" != 0 ]; then echo "mysql wire: needs root"; exit 0; fi
if [ ! -f "$wire" ]; then echo "mysql wire: no wire.py at $wire (set WIRE)"; exit 0; fi
command -v socat >/dev/null || { echo "mysql wire: needs socat"; exit 0; }

P=${PREFIX:-mw} net=10.${NET:-47}.0
data=$(cd "$build" && pwd)/mysql-wire-$P
: "${REZO_TEST_MYSQL_PASSWORD:=rezo-test-pw}"
export REZO_TEST_MYSQL_PASSWORD

down() { for ns in $P-srv $P-mid $P-cli; do ip netns del $ns 2>/dev/null; done; true; }

. "$root/bench/offloads_off.sh"

up() {
  down
  ip netns add $P-srv && ip netns add $P-mid && ip netns add $P-cli || return 1
  ip link add $P-vs type veth peer name $P-ms && ip link add $P-vc type veth peer name $P-mc || return 1
  ip link set $P-vs netns $P-srv; ip link set $P-ms netns $P-mid
  ip link set $P-mc netns $P-mid; ip link set $P-vc netns $P-cli
  for ns in $P-srv $P-mid $P-cli; do ip -n $ns link set lo up; done
  ip netns exec $P-mid sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 net.ipv4.ip_forward=0
  ip -n $P-srv addr add $net.1/24 dev $P-vs; ip -n $P-cli addr add $net.2/24 dev $P-vc
  ip -n $P-srv link set $P-vs mtu 1500 up; ip -n $P-cli link set $P-vc mtu 1500 up
  ip -n $P-mid link set $P-ms mtu 1500 promisc on up; ip -n $P-mid link set $P-mc mtu 1500 promisc on up
  offloads_off $P-srv $P-vs && offloads_off $P-cli $P-vc && offloads_off $P-mid $P-ms && offloads_off $P-mid $P-mc
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
  ip netns exec $P-srv "$root/scripts/mariadb-stop" "$data" >/dev/null 2>&1
  down
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if ! up; then echo "mysql wire: cannot build the namespaces"; exit 0; fi
port=$(ip netns exec $P-srv "$root/scripts/mariadb-start" "$data" 2>/dev/null | tail -1)
if [ -z "$port" ]; then echo "mysql wire: the server did not start (see $data/error.log)"; exit 0; fi
ip netns exec $P-srv socat TCP-LISTEN:3306,bind=$net.1,fork,reuseaddr,nodelay TCP:127.0.0.1:"$port",nodelay &
pids+=($!)
ip netns exec $P-cli socat TCP-LISTEN:3306,bind=127.0.0.1,fork,reuseaddr,nodelay TCP:$net.1:3306,nodelay &
pids+=($!)
# shellcheck disable=SC2086
ip netns exec $P-mid taskset -c "$cpu" python3 "$wire" $P-ms $P-mc --delay "$delay" >/dev/null 2>&1 &
pids+=($!)
sleep 1
# The round trip as the benchmark sees it: 41 queries on one connection against one.
sql_time() {
  local t0 t1
  t0=$(date +%s%N)
  ip netns exec $P-cli mariadb --no-defaults -h127.0.0.1 -P3306 -uroot -p"$REZO_TEST_MYSQL_PASSWORD" -e "$1" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
one=$(sql_time "SELECT 1")
many=$(sql_time "$(for _ in $(seq 41); do printf 'SELECT 1;'; done)")
rtt="$(( (many - one) / 40 / 1000 )) ms"
echo "== wire: server -> client delay ${delay} ms; round trip ${rtt:-?}; $(uptime | sed 's/.*load/load/')"

# Each binary runs the benchmark (its three repetitions; the figures come out once all have ended), at most LIMIT
# seconds (default 2400). A binary stopped at the limit gets the rows of the repetition under way counted instead.
limit=${LIMIT:-2400}
out=$(mktemp)
i=1
while [ "$i" -le "$runs" ]; do
  for bin in "$@"; do
    ip netns exec $P-cli env REZO_TEST_MYSQL_PORT=3306 "$bin" --benchmark_filter='BM_SessionMix/1' \
      --benchmark_format=console >"$out" 2>&1 &
    bench=$!
    pids+=("$bench")
    t0=$(date +%s)
    while kill -0 "$bench" 2>/dev/null && [ $(( $(date +%s) - t0 )) -lt "$limit" ]; do sleep 2; done
    if kill -0 "$bench" 2>/dev/null; then
      counted=$(ip netns exec $P-srv mariadb --no-defaults -S "$data/mysqld.sock" -uroot -p"$REZO_TEST_MYSQL_PASSWORD" -N -e "
        SELECT CONCAT(COUNT(*), ' battle reports, ', (SELECT COUNT(DISTINCT player_id) FROM wu_snapshot),
          ' players with snapshots in ', TIMESTAMPDIFF(SECOND, (SELECT create_time FROM information_schema.tables
          WHERE table_schema = DATABASE() AND table_name = 'battle_report'), NOW()), ' s of the repetition under way')
        FROM battle_report" "$(ip netns exec $P-srv mariadb --no-defaults -S "$data/mysqld.sock" -uroot \
          -p"$REZO_TEST_MYSQL_PASSWORD" -N -e "SHOW DATABASES LIKE 'rezo_bench_mix%'" 2>/dev/null | head -1)" 2>/dev/null)
      echo "run $i $bin: stopped at $limit s: ${counted:-nothing counted}"
      kill -TERM "$bench" 2>/dev/null
    fi
    wait "$bench" 2>/dev/null
    grep -o 'members_stored=[^ ]* reports_stored=[^ ]* rows_per_s=[^ ]*' "$out" | head -3 | sed "s|^|run $i $bin: |"
  done
  i=$((i + 1))
done
rm -f "$out"
exit 0
