#!/usr/bin/env bash
# What the running connector leaves in the database server's log. Sets up a throwaway cluster with
# a generated database of the desktop application (extension schema and hardening installed with
# the connector's own setup operations), the test cloud and the real service
# (`vtro-connector run --vordergrund`, default poll interval), then:
#   1. lets it run MINUTEN minutes (default 30) with the hardening intact and lists every ERROR
#      line the server wrote meanwhile; the connector's statements are logged as well
#      (log_statement for its role only), so the count of hardening probes shows how many cycles
#      ran;
#   2. breaks the hardening the way an update of the application does when the guard is off
#      (event trigger disabled, SELECT on benutzer granted to PUBLIC) and waits for the
#      connector's next cycle to report haertung_verloren.
# Exit status 0 when the server log holds no ERROR line of the connector's role and the broken
# hardening was reported; 1 otherwise. Everything lives in one scratch folder, removed on every
# way out. Runs on demand, never in the suite.
#   tools/serverlog-probe/serverlog-probe.sh [MINUTEN]
set -euo pipefail

# The connector holds the machine-wide single-instance lock while it runs (see the script).
. "$(dirname "$0")/../../scripts/eigener-sperrordner" "$@"

root=$(cd "$(dirname "$0")/../.." && pwd)
minuten=${1:-30}
[[ $minuten =~ ^[0-9]+$ ]] && [ "$minuten" -gt 0 ] || { echo "Aufruf: $0 [MINUTEN]" >&2; exit 2; }

"$root/scripts/install-deps"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target vtro-connector vtro-testdaten vtro-testcloud vtro-demo >/dev/null

scratch=$(mktemp -d /tmp/vtro-serverlog.XXXXXX)
# As root the database server runs as the user postgres, which must pass through to its folder.
chmod 0711 "$scratch"
pgdir="$scratch/pg"
begleiter=""
aufraeumen() {
  trap - EXIT INT TERM
  if [ -n "$begleiter" ] && kill -0 "$begleiter" 2>/dev/null; then
    kill -INT "$begleiter" 2>/dev/null || true
    wait "$begleiter" 2>/dev/null || true
  fi
  "$root/scripts/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap aufraeumen EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The run uses copies of the programs: a rebuild meanwhile does not disturb it.
mkdir "$scratch/bin"
cp "$build/src/cmd/vtro-connector" "$build/tools/testdaten/vtro-testdaten" "$build/tools/testcloud/vtro-testcloud" \
  "$build/tools/demo/vtro-demo" "$scratch/bin/"
bin="$scratch/bin/vtro-connector"

while IFS= read -r name; do unset "$name"; done < <(compgen -v VTRO_ || true)
export ProgramData="$scratch/ProgramData"
pd="$ProgramData/VtroConnector"
mkdir -p "$pd"
chmod 0700 "$ProgramData" "$pd"
conf="$pd/connector.conf"

eval "$("$root/scripts/pg-cluster" start "$pgdir")"
pg_port=$VTRO_TEST_PG_PORT
pg_sock=$VTRO_TEST_PG_SOCKDIR
unset VTRO_TEST_PG_PORT VTRO_TEST_PG_SOCKDIR VTRO_TEST_PG_SUPERUSER
serverlog="$pgdir/server.log"
dbname=veltrano_probe
admin_dsn="host=$pg_sock port=$pg_port user=postgres dbname=$dbname"
als_admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U postgres -d "${2:-$dbname}" -c "$1"; }

als_admin "CREATE DATABASE $dbname" postgres
# Every server line names role and database, so that a line can be told apart by its author.
als_admin "ALTER SYSTEM SET log_line_prefix = '%m [%p] %u@%d '" postgres
als_admin "SELECT pg_reload_conf()" postgres >/dev/null

start_tag=$(TZ=Europe/Berlin date -d '365 days ago' +%F)
start_s=$(date -u -d "$start_tag" +%s)
PGOPTIONS="-c client_min_messages=warning" "$scratch/bin/vtro-testdaten" --dsn "$admin_dsn" \
  --kernschema --partner 50 --lt 4 --buchungen 3000 --start "$start_s" --spanne 366 >/dev/null
PGOPTIONS="-c client_min_messages=warning" "$scratch/bin/vtro-demo" einrichten --admin-dsn "$admin_dsn" \
  --conf "$conf" >/dev/null
# The connector's statements in the server log, to count the cycles.
als_admin "ALTER ROLE vtro_connector SET log_statement = 'all'"

tcdir="$scratch/testcloud"
"$scratch/bin/vtro-testcloud" --zertifikate-erzeugen "$tcdir" >/dev/null
"$bin" csr >/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=clientAuth" >"$scratch/client.ext"
openssl x509 -req -in "$pd/certs/client.csr" -CA "$tcdir/ca.crt" -CAkey "$tcdir/ca.key" \
  -subj "/O=Veltrano Orvena/OU=Probe/CN=vtro-connector" -set_serial "0x$(openssl rand -hex 16)" -days 2 \
  -sha256 -extfile "$scratch/client.ext" -out "$scratch/client-signiert.crt" >/dev/null 2>&1
"$bin" zertifikat-einlegen --cert "$scratch/client-signiert.crt" --ca "$tcdir/ca.crt" >/dev/null

# Only what the server writes from here on counts.
vorher=$(wc -l <"$serverlog")
echo "Einrichtung fertig; ERROR-Zeilen des Servers bis hier (Einrichtung): $(grep -c ' ERROR: ' "$serverlog" || true)"

"$scratch/bin/vtro-demo" begleiten --zertifikate "$tcdir" --conf "$conf" --connector "$bin" \
  --admin-dsn "$admin_dsn" --dauer $((minuten * 60 + 600)) >"$scratch/begleiten.log" 2>&1 &
begleiter=$!
echo "$(date -u +%FT%TZ) vtro-connector run --vordergrund läuft, Härtung intakt, $minuten min"
sleep $((minuten * 60))

neu() { tail -n +"$((vorher + 1))" "$serverlog"; }
probe_muster="has_any_column_privilege"
fehler_connector=$(neu | grep ' vtro_connector@[^ ]* ERROR: ' || true)
fehler_andere=$(neu | grep ' ERROR: ' | grep -v ' vtro_connector@' || true)
echo
echo "== Phase 1: $minuten min mit intakter Härtung"
echo "Härtungs-Proben des Connectors im Serverprotokoll: $(neu | grep -c "$probe_muster" || true)"
echo "Anweisungen des Connectors im Serverprotokoll:     $(neu | grep -c ' vtro_connector@[^ ]* LOG:  \(statement\|execute\)' || true)"
echo "ERROR-Zeilen von vtro_connector:                   $(printf '%s' "$fehler_connector" | grep -c . || true)"
[ -n "$fehler_connector" ] && printf '%s\n' "$fehler_connector" | head -20
echo "ERROR-Zeilen anderer Rollen:                       $(printf '%s' "$fehler_andere" | grep -c . || true)"
[ -n "$fehler_andere" ] && printf '%s\n' "$fehler_andere" | head -20
phase1_ok=1
[ -z "$fehler_connector" ] || phase1_ok=0

echo
echo "== Phase 2: Härtung gebrochen (Wächter abgeschaltet, GRANT SELECT ON benutzer TO PUBLIC)"
gebrochen_um=$(date +%s)
als_admin "ALTER EVENT TRIGGER vtro_ext_haertung_halten DISABLE; GRANT SELECT ON public.benutzer TO PUBLIC"
echo "$(date -u +%FT%TZ) gebrochen"
gemeldet=""
while [ $(($(date +%s) - gebrochen_um)) -lt 120 ]; do
  gemeldet=$(cat "$pd"/logs/connector.log* 2>/dev/null | grep '"code":"haertung_verloren"' | head -1 || true)
  [ -n "$gemeldet" ] && break
  sleep 2
done
if [ -n "$gemeldet" ]; then
  echo "nach $(($(date +%s) - gebrochen_um)) s gemeldet: $gemeldet"
else
  echo "nicht gemeldet binnen 120 s"
fi
kill -INT "$begleiter" 2>/dev/null || true
wait "$begleiter" || true
begleiter=""
echo
echo "== Begleiter"
cat "$scratch/begleiten.log"
echo
echo "== ERROR-Zeilen von vtro_connector im ganzen Lauf: $(neu | grep -c ' vtro_connector@[^ ]* ERROR: ' || true)"
[ "$phase1_ok" = 1 ] && [ -n "$gemeldet" ]
