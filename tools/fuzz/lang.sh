#!/usr/bin/env bash
# A long fuzz run on demand:  tools/fuzz/lang.sh ZIEL|all SEKUNDEN [ARBEITSORDNER]
#   ZIEL          config, model, commands, canonical or outbox (all: one after the other)
#   SEKUNDEN      run time per target
#   ARBEITSORDNER working corpus and findings, outside the repository
#                 (default: $VTRO_FUZZ_ARBEIT or ~/.cache/vtro-fuzz)
# Builds the targets in build-fuzz/ (clang, see smoke.sh), runs each target at the lowest
# priority over its working corpus, seeded from tools/fuzz/korpus/ZIEL (dictionary json.dict,
# config.dict for config), and prints the corpus
# size and the executions per second. A finding is kept in ARBEITSORDNER/ZIEL-befunde/ and
# makes the script fail.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
ziele=(config model commands canonical outbox)
if [ $# -lt 2 ]; then
  echo "Aufruf: $0 ${ziele[*]// /|}|all SEKUNDEN [ARBEITSORDNER]" >&2
  exit 2
fi
ziel=$1
sekunden=$2
arbeit=${3:-${VTRO_FUZZ_ARBEIT:-$HOME/.cache/vtro-fuzz}}
case "$sekunden" in ''|*[!0-9]*) echo "SEKUNDEN muss eine ganze Zahl sein" >&2; exit 2 ;; esac
if [ "$ziel" = all ]; then
  auswahl=("${ziele[@]}")
else
  case " ${ziele[*]} " in *" $ziel "*) auswahl=("$ziel") ;; *) echo "unbekanntes Ziel: $ziel" >&2; exit 2 ;; esac
fi
case "$(cd "$(dirname "$arbeit")" 2>/dev/null && pwd)/" in
  "$root"/*) echo "das Arbeitsverzeichnis muss außerhalb des Repositorys liegen" >&2; exit 2 ;;
esac

"$root/tools/fuzz/smoke.sh" --nur-bauen
build="$root/build-fuzz"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fehler=0
for z in "${auswahl[@]}"; do
  korpus="$arbeit/$z-korpus"
  befunde="$arbeit/$z-befunde"
  mkdir -p "$korpus" "$befunde"
  chmod 700 "$arbeit"
  log="$arbeit/$z.log"
  echo "lang.sh: $z für ${sekunden}s, Korpus $korpus" >&2
  rc=0
  dict=json.dict; [ "$z" = config ] && dict=config.dict
  nice -n 19 "$build/tools/fuzz/fuzz_$z" -max_total_time="$sekunden" -print_final_stats=1 -dict="$root/tools/fuzz/$dict" \
    -artifact_prefix="$befunde/" "$korpus" "$root/tools/fuzz/korpus/$z" >"$log" 2>&1 || rc=$?
  dateien=$(find "$korpus" -type f | wc -l)
  bytes=$(du -sb "$korpus" | cut -f1)
  laeufe=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  dauer=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  proSek=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  abdeckung=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    fehler=1
    echo "$z: BEFUND (Exit $rc) — siehe $log und $befunde" >&2
    grep -m3 -E 'BEFUND|ERROR|runtime error' "$log" >&2 || true
  fi
  printf '%s: %s s, %s Läufe, %s exec/s, Korpus %s Dateien (%s Bytes), %s, Befunde: %s\n' \
    "$z" "${dauer:-?}" "${laeufe:-?}" "${proSek:-?}" "$dateien" "$bytes" "${abdeckung:-cov: ?}" \
    "$([ "$rc" -eq 0 ] && echo 0 || echo 1)"
done
exit "$fehler"
