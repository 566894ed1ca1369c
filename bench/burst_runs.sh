#!/bin/sh
# Runs the loopback burst several times per size against one service binary, each run with the load it met.
#   bench/burst_runs.sh BUILD_DIR BINARY "SIZES" RUNS   e.g. bench/burst_runs.sh build build/rezodazezo "10000 100000" 3
set -u
build=$1 binary=$2 sizes=$3 runs=$4
for n in $sizes; do
  i=1
  while [ "$i" -le "$runs" ]; do
    echo "== $n reports, run $i, $(uptime | sed 's/.*load/load/')"
    "$build/loopback_burst" --reports "$n" --binary "$binary" --cache "${TMPDIR:-/tmp}/loopback_burst_frames" 2>/dev/null
    i=$((i + 1))
  done
done
