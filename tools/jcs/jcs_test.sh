#!/usr/bin/env bash
# Checks the command-line contract of vtro-jcs: output bytes, exit status, error text.
set -u
jcs=$1
fail=0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vtro-jcs.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
check() {  # name, input, expected stdout, expected status, expected stderr prefix
  local out err rc
  out=$(printf '%s' "$2" | "$jcs" 2>"$tmp/err"; echo "rc=$?")
  err=$(cat "$tmp/err")
  rc=${out##*rc=}
  out=${out%rc=*}
  local stderr_ok=1
  if [ -n "$5" ] && [ "${err#"$5"}" = "$err" ]; then stderr_ok=0; fi
  if [ -z "$5" ] && [ -n "$err" ]; then stderr_ok=0; fi
  if [ "$out" != "$3" ] || [ "$rc" != "$4" ] || [ $stderr_ok = 0 ]; then
    echo "FEHLER $1: stdout=[$out] rc=$rc stderr=[$err]"
    fail=1
  fi
}
check sortiert '{ "b": [1.50, 1E3, "\u00fc"], "a": null }' '{"a":null,"b":[1.5,1000,"ü"]}' 0 ''
check text '"x"' '"x"' 0 ''
check kaputt '{"a":' '' 1 'Fehler: kein gültiges JSON'
check unendlich '[1e999]' '' 1 'Fehler: die Zahl 1e999 bei [0] liegt außerhalb des float64-Bereichs'
check 'unendlich als Wurzel' '1E400' '' 1 'Fehler: die Zahl 1E400 liegt außerhalb des float64-Bereichs'
check doppelt '{"a":1,"a":2}' '' 1 'Fehler: doppelter Schlüssel "a"'
check leer '' '' 1 'Fehler: kein gültiges JSON: unerwartetes Ende'
# Output carries no trailing newline.
bytes=$(printf '[1]' | "$jcs" | od -An -c | tr -d ' \n')
[ "$bytes" = "[1]" ] || { echo "FEHLER Zeilenende: $bytes"; fail=1; }
exit $fail
