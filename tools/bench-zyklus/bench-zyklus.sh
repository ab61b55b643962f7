#!/usr/bin/env bash
# On-demand benchmark: one whole upload cycle for a month with 1 million bookings (snapshot →
# payload → hash → outbox → delivered to the test cloud over mutual TLS) against the server's
# COPY … TO STDOUT of the same rows plus curl uploading the same bytes with the same client
# certificate. Starts a throwaway PostgreSQL cluster and the test cloud; needs curl.
#   tools/bench-zyklus/bench-zyklus.sh [--buchungen N] [--laeufe N]
# Not part of the test suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VTRO_BUILD:-$root/build}"
buchungen=1000000
laeufe=3
while [ $# -gt 0 ]; do
  case "$1" in
  --buchungen) buchungen=$2; shift 2 ;;
  --laeufe) laeufe=$2; shift 2 ;;
  *) echo "Aufruf: bench-zyklus.sh [--buchungen N] [--laeufe N]" >&2; exit 2 ;;
  esac
done
command -v curl >/dev/null || { echo "Fehler: curl fehlt (apt-get install curl)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-testdaten vtro-testcloud vtro-zyklus-bench -j2 >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/vtro-bench-zyklus.XXXXXX")
chmod 0711 "$dir"
cloud_pid=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null || true
  "$root/scripts/pg-cluster" stop "$dir/pg" || true
  rm -rf "$dir"
}
trap cleanup EXIT
eval "$("$root/scripts/pg-cluster" start "$dir/pg")"

su="host=$VTRO_TEST_PG_SOCKDIR port=$VTRO_TEST_PG_PORT user=postgres"
psql -q -X -v ON_ERROR_STOP=1 "$su dbname=postgres" -c "CREATE DATABASE vtro_bench"
# Every booking in June 2024: the month read.
"$build/tools/testdaten/vtro-testdaten" --dsn "$su dbname=vtro_bench" --kernschema --erweiterung --haertung \
  --partner 400 --lt 12 --buchungen "$buchungen" --start 1717200000 --spanne 29 2> >(grep -v NOTICE >&2)
PGPASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export PGPASSWORD
printf '%s\n' '\getenv pw PGPASSWORD' "ALTER ROLE vtro_connector PASSWORD :'pw';" |
  psql -q -X -v ON_ERROR_STOP=1 "$su dbname=vtro_bench" >/dev/null

"$build/tools/testcloud/vtro-testcloud" --zertifikate-erzeugen "$dir/certs" >/dev/null
"$build/tools/testcloud/vtro-testcloud" --port 0 --steuer-port 0 --zertifikat "$dir/certs/server.crt" \
  --schluessel "$dir/certs/server.key" --client-ca "$dir/certs/ca.crt" >"$dir/cloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 1 100); do
  zeile=$(head -n 1 "$dir/cloud.log" 2>/dev/null || true)
  [[ $zeile =~ (https://127\.0\.0\.1:[0-9]+).*(http://127\.0\.0\.1:[0-9]+) ]] && break
  sleep 0.1
done
[[ ${zeile:-} =~ (https://127\.0\.0\.1:[0-9]+).*(http://127\.0\.0\.1:[0-9]+) ]] || { cat "$dir/cloud.log" >&2; exit 1; }

"$build/tools/bench-zyklus/vtro-zyklus-bench" \
  --dsn "host=127.0.0.1 port=$VTRO_TEST_PG_PORT dbname=vtro_bench user=vtro_connector sslmode=disable" \
  --cloud "${BASH_REMATCH[1]}" --steuerung "${BASH_REMATCH[2]}" --zertifikate "$dir/certs" --laeufe "$laeufe"
