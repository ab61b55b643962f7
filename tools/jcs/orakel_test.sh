#!/usr/bin/env bash
# Compares vtro-jcs byte for byte with the canonical form an ECMAScript engine computes for a
# few hundred generated documents (number forms over the whole double range, every control
# character, surrogate pairs, keys whose UTF-16 order differs from their code-point order).
set -u
jcs=$1
orakel=$2
command -v node >/dev/null || { echo "node fehlt (scripts/install-deps installiert nodejs)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
anzahl=400
node "$orakel" "$dir" "$anzahl" || { echo "Orakel fehlgeschlagen"; exit 1; }
fehler=0
for ((i = 0; i < anzahl; i++)); do
  if ! "$jcs" <"$dir/ein_$i.json" >"$dir/ist_$i.json" 2>"$dir/err_$i.txt"; then
    echo "Dokument $i: vtro-jcs scheitert: $(cat "$dir/err_$i.txt")"
    fehler=$((fehler + 1))
  elif ! cmp -s "$dir/ist_$i.json" "$dir/aus_$i.json"; then
    echo "Dokument $i weicht ab:"
    echo "  erwartet: $(head -c 300 "$dir/aus_$i.json")"
    echo "  ist:      $(head -c 300 "$dir/ist_$i.json")"
    fehler=$((fehler + 1))
  fi
done
echo "$((anzahl - fehler)) passed, $fehler failed"
[ "$fehler" -eq 0 ]
