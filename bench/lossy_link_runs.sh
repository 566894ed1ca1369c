#!/bin/bash
# Game sessions through a lossy link, several runs per profile, against one service binary (as root).
#   bench/lossy_link_runs.sh BUILD_DIR BINARY "PROFILES" RUNS
#   e.g. bench/lossy_link_runs.sh build build/rezodazezo "delay40 loss1 jitter50" 3      ("all" for every profile)
# Needs the lossy link's wire.py (the kernel here has no netem); WIRE points at it, by default
# ../shared/tools/lossy-link/wire.py beside the repository. Its namespaces are this script's own (lb-srv, lb-mid,
# lb-cli; 10.46.0.0/24), so that runs of the shared tool elsewhere on the machine are left alone; the wire runs on
# one core (WIRE_CPU, by default the last but one). PREFIX and NET (defaults lb, 46) name another set of
# namespaces and subnet 10.NET.0.0/24, for two runs at once.
# Profiles (server -> client direction; 10,000 frames over 4 connections unless said):
#   delay40     40 ms delay                      loss1      80 +- 20 ms, 1% loss
#   jitter50    50 +- 50 ms                      reorder    10 ms, 2% loss, 5% reordering
#   dropfirst   10 ms, each connection's first data segment lost once, the lists right behind the main book
#   outage      10 ms, 1% loss, the session paced to 2 MB/s (~6 s), a 3 s outage 1 s into it
#   loss10      10 ms, 10% loss
#   conn16      20 ms, 2% loss, 16 connections (40,000 frames)
#   frames100k  20 ms, 1% loss, 100,000 frames over 4 connections
# A measurement: it always exits 0. KEEP=DIR keeps each run's service log and reference capture there; with
# TCPDUMP=1 as well, tcpdump captures the client's veth beside the service into DIR, and tshark's reassembly of
# that file is printed beside the run (tshark_check).
set -u
build=$1 binary=$2 profiles=$3 runs=$4
root=$(cd "$(dirname "$0")/.." && pwd)
wire=${WIRE:-$root/../shared/tools/lossy-link/wire.py}
cpu=${WIRE_CPU:-$(( $(nproc) - 2 ))}
keep=${KEEP:-}
[ "$profiles" = all ] && profiles="delay40 loss1 jitter50 reorder dropfirst outage loss10 conn16 frames100k"
if [ "$(id -u)" != 0 ]; then echo "lossy link: needs root"; exit 0; fi
if [ ! -f "$wire" ]; then echo "lossy link: no wire.py at $wire (set WIRE)"; exit 0; fi

P=${PREFIX:-lb} net=10.${NET:-46}.0
down() { for ns in $P-srv $P-mid $P-cli; do ip netns del $ns 2>/dev/null; done; true; }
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
  # The wire re-sends frames, so checksums must be real.
  offloads_off $P-srv $P-vs && offloads_off $P-cli $P-vc && offloads_off $P-mid $P-ms && offloads_off $P-mid $P-mc
}

. "$root/bench/offloads_off.sh"

# tshark's reassembly of the tcpdump file against what was sent: per connection the server->client bytes that
# follow,tcp,raw holds, and the segments tshark flags. Every byte there: every frame sent is whole for tshark. SESSION_OUT is lossy_session's output (its "bytes sent per connection" line).
tshark_check() {
  local file=$1 out=$2 n args=() i
  command -v tshark >/dev/null || { echo "  tshark: not installed"; return 0; }
  n=$(grep -o 'bytes sent per connection (client port:bytes):.*' "$out" | wc -w)
  n=$((n - 5))
  for ((i = 0; i < n; i++)); do args+=(-z "follow,tcp,raw,$i"); done
  tshark -r "$file" -q "${args[@]}" 2>/dev/null | awk -v sent="$(grep -o 'client port:bytes):.*' "$out" | cut -d: -f3-)" '
    BEGIN { k = split(sent, w, " "); for (i = 1; i <= k; i++) { split(w[i], pb, ":"); want[pb[1]] = pb[2] } }
    /^Node 0: / { split($3, a, ":"); port = a[2] }
    /^\t[0-9a-f]+$/ { got[port] += (length($0) - 1) / 2 }
    END {
      whole = 0; total = 0; have = 0
      for (p in want) { total += want[p]; have += got[p]; if (got[p] == want[p]) whole++; else short = short " " p ":" got[p] "/" want[p] }
      printf "  tshark: %d of %d streams whole, %d of %d bytes reassembled%s\n", whole, k, have, total, short ? " (short:" short ")" : ""
    }'
  # A segment after a gap is mostly one the wire lost and the sender resent later; an ACK of bytes never
  # captured is what the capture itself missed.
  echo "  tshark: segments after a gap $(tshark -r "$file" -Y tcp.analysis.lost_segment 2>/dev/null | wc -l)," \
    "acked but never captured $(tshark -r "$file" -Y tcp.analysis.ack_lost_segment 2>/dev/null | wc -l)"
}

wire_pid=
stop_wire() {
  [ -n "$wire_pid" ] || return 0
  kill -TERM "$wire_pid" 2>/dev/null; wait "$wire_pid" 2>/dev/null; wire_pid=
}
trap 'stop_wire; down' EXIT
trap 'exit 0' INT TERM

# Sets knobs (wire.py's), session (lossy_session's) for a profile.
profile() {
  session="--connections 4 --frames 10000" knobs=
  case "$1" in
    delay40) knobs="--delay 40" ;;
    loss1) knobs="--delay 80 --jitter 20 --loss 1" ;;
    jitter50) knobs="--delay 50 --jitter 50" ;;
    reorder) knobs="--delay 10 --loss 2 --reorder 5" ;;
    dropfirst) knobs="--delay 10 --drop-first" session="$session --no-book-wait" ;;
    outage) knobs="--delay 10 --loss 1" session="$session --mb-per-s 2 --outage-at 1 --outage-s 3" ;;
    loss10) knobs="--delay 10 --loss 10" ;;
    conn16) knobs="--delay 20 --loss 2" session="--connections 16 --frames 40000" ;;
    frames100k) knobs="--delay 20 --loss 1" session="--connections 4 --frames 100000" ;;
    *) return 1 ;;
  esac
}

for p in $profiles; do
  if ! profile "$p"; then echo "lossy link: unknown profile $p"; continue; fi
  i=1
  while [ "$i" -le "$runs" ]; do
    echo "== $p run $i: wire $knobs; $session; $(uptime | sed 's/.*load/load/')"
    if ! up; then echo "lossy link: cannot build the namespaces"; break 2; fi
    wlog=$(mktemp)
    # shellcheck disable=SC2086
    ip netns exec $P-mid taskset -c "$cpu" python3 "$wire" $P-ms $P-mc $knobs >"$wlog" 2>&1 &
    wire_pid=$!
    sleep 1
    extra=
    [ -n "$keep" ] && mkdir -p "$keep" && extra="--keep-log $keep/$P-$p-$i.log --pcap $keep/$P-$p-$i.pcap"
    dump_pid=
    if [ -n "$keep" ] && [ -n "${TCPDUMP:-}" ]; then
      ip netns exec $P-cli tcpdump -q -i $P-vc -B 262144 -w "$keep/$P-$p-$i.tcpdump.pcap" tcp port 8001 2>/dev/null &
      dump_pid=$!
      sleep 1
    fi
    sout=$(mktemp)
    # shellcheck disable=SC2086
    ip netns exec $P-cli "$build/lossy_session" --server-ns $P-srv --device $P-vc --server-ip $net.1 \
      --binary "$binary" --wire-pid "$wire_pid" --label "$p/$i" $session $extra | tee "$sout"
    stop_wire
    if [ -n "$dump_pid" ]; then
      kill -INT "$dump_pid" 2>/dev/null; wait "$dump_pid" 2>/dev/null
      tshark_check "$keep/$P-$p-$i.tcpdump.pcap" "$sout"
    fi
    echo "  wire: $(tr '\n' ' ' <"$wlog")"
    rm -f "$wlog" "$sout"
    down
    i=$((i + 1))
  done
done
exit 0
