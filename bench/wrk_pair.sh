# Sourced by the wrk comparisons: one paired measurement of a bare server against ours.

# Requests per second of one wrk run (wrk's arguments, then the address); a non-2xx reply or a failed connect
# fails the comparison. Read errors and time-outs are said: a server with every worker busy closes idle
# keep-alive connections, which wrk counts as read errors.
wrk_rps() {
  local out
  out="$(wrk "$@")"
  grep -E 'Socket errors' <<<"$out" | sed 's/^ */    /' >&2 || true
  if grep -qE 'Non-2xx|Socket errors: connect [1-9]' <<<"$out"; then
    echo "wrk reported errors on ${*: -1}:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# wrk_pair LABEL MIN_RATIO BARE_URL OURS_URL [wrk arguments...]: two rounds in opposite order, so a drift of the
# machine's load weighs on both alike; prints the rates and the ratio, and fails when it is below MIN_RATIO.
wrk_pair() {
  local label="$1" min="$2" bare_url="$3" ours_url="$4" mode url rps
  shift 4
  local -A sum=([bare]=0 [ours]=0)
  for mode in bare ours ours bare; do
    if [ "$mode" = bare ]; then url="$bare_url"; else url="$ours_url"; fi
    rps="$(wrk_rps "$@" "$url")"
    printf '  %-16s %-4s %12.0f req/s\n' "$label" "$mode" "$rps"
    sum[$mode]="$(awk -v a="${sum[$mode]}" -v b="$rps" 'BEGIN {print a + b}')"
  done
  local bare_rps ours_rps ratio verdict
  read -r bare_rps ours_rps ratio verdict < <(awk -v b="${sum[bare]}" -v o="${sum[ours]}" -v m="$min" \
    'BEGIN {r = o / b; printf "%.0f %.0f %.3f %s\n", b / 2, o / 2, r, (r >= m ? "ok" : "BELOW")}')
  printf '%-16s bare %10s req/s  ours %10s req/s  ratio %s (%s, needs >= %s)\n' \
    "$label" "$bare_rps" "$ours_rps" "$ratio" "$verdict" "$min"
  [ "$verdict" = ok ]
}
