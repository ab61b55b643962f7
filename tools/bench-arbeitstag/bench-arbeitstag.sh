#!/usr/bin/env bash
# On-demand benchmark: the load on the database server during a working day, with and without
# the connector (see arbeitstag_bench.cpp). Starts a throwaway PostgreSQL cluster per run.
#   tools/bench-arbeitstag/bench-arbeitstag.sh [--kurz] [--buchungen "1000000 200000"] [weitere Schalter]
#     --kurz   3 minutes of working day and 1 without the connector instead of 10 and 3
# Further switches go to vtro-arbeitstag-bench (e.g. --ohne-eingabestand). Not part of the suite.
set -euo pipefail

# A connector holds the machine-wide single-instance lock for the whole run (see the script).
. "$(dirname "$0")/../../scripts/eigener-sperrordner" "$@"

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VTRO_BUILD:-$root/build}"
groessen="1000000 200000"
dauer=(--minuten 10 --ohne-connector-minuten 3)
weiter=()
while [ $# -gt 0 ]; do
  case "$1" in
  --kurz) dauer=(--minuten 3 --ohne-connector-minuten 1); shift ;;
  --buchungen) groessen=$2; shift 2 ;;
  *) weiter+=("$1"); shift ;;
  esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-arbeitstag-bench vtro-connector -j2 >/dev/null

for n in $groessen; do
  pgdir=$(mktemp -d "${TMPDIR:-/tmp}/vtro-bench-arbeitstag.XXXXXX")
  chmod 0711 "$pgdir"
  (
    cleanup() {
      "$root/scripts/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
      rm -rf "$pgdir"
    }
    trap cleanup EXIT
    eval "$("$root/scripts/pg-cluster" start "$pgdir")"
    PGOPTIONS="-c client_min_messages=warning" "$build/tools/bench-arbeitstag/vtro-arbeitstag-bench" \
      --pgdaten "$pgdir/data" --buchungen "$n" "${dauer[@]}" "${weiter[@]}"
  )
done
