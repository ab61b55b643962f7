#!/usr/bin/env bash
# On-demand benchmark: LiesSnapshot of one month against the server delivering the same rows
# with COPY … TO STDOUT, side by side in one run. Starts a throwaway PostgreSQL cluster, fills a
# database with the deterministic generator (default: 1 000 000 bookings over two years from
# 2023-01-01, 400 partners, 12 load carriers), gives vtro_connector a random password and runs
# vtro-snapshot-bench as vtro_connector over TCP.
#   tools/testdaten/snapshot-bench.sh [--buchungen N] [--laeufe N] [--ein-monat]
#     --ein-monat   all bookings in June 2024 (the month read), the heaviest case for the client
# The cluster lives in a fresh folder under ${TMPDIR:-/tmp} and is removed at the end.
# Not part of the test suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VTRO_BUILD:-$root/build}"
buchungen=1000000
laeufe=5
erzeugen=()
while [ $# -gt 0 ]; do
  case "$1" in
  --buchungen) buchungen=$2; shift 2 ;;
  --laeufe) laeufe=$2; shift 2 ;;
  --ein-monat) erzeugen=(--start 1717200000 --spanne 29); shift ;;  # 2024-06-01 00:00, 29 days
  *) echo "Aufruf: snapshot-bench.sh [--buchungen N] [--laeufe N] [--ein-monat]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-testdaten vtro-snapshot-bench -j2 >/dev/null

pgdir=$(mktemp -d "${TMPDIR:-/tmp}/vtro-snapshot-bench.XXXXXX")
cleanup() {
  "$root/scripts/pg-cluster" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
eval "$("$root/scripts/pg-cluster" start "$pgdir")"

su="host=$VTRO_TEST_PG_SOCKDIR port=$VTRO_TEST_PG_PORT user=postgres"
psql -q -X -v ON_ERROR_STOP=1 "$su dbname=postgres" -c "CREATE DATABASE vtro_bench"
"$build/tools/testdaten/vtro-testdaten" --dsn "$su dbname=vtro_bench" --kernschema --erweiterung --haertung \
  --partner 400 --lt 12 --buchungen "$buchungen" "${erzeugen[@]}" 2> >(grep -v NOTICE >&2)
PGPASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export PGPASSWORD
printf '%s\n' '\getenv pw PGPASSWORD' "ALTER ROLE vtro_connector PASSWORD :'pw';" |
  psql -q -X -v ON_ERROR_STOP=1 "$su dbname=vtro_bench" >/dev/null

"$build/tools/testdaten/vtro-snapshot-bench" \
  --dsn "host=127.0.0.1 port=$VTRO_TEST_PG_PORT dbname=vtro_bench user=vtro_connector sslmode=disable" \
  --stichtag 2024-06-30 --schnitt 2024-05-31 --laeufe "$laeufe"
