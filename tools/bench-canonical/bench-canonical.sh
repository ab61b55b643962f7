#!/usr/bin/env bash
# On-demand benchmark: our canonical form and content hash against the npm package
# "canonicalize", on payload-shaped documents of about 1, 10 and 100 MB.
#   tools/bench-canonical/bench-canonical.sh [MB ...]
# Needs node and npm; installs "canonicalize" into a scratch folder. Checks that both
# canonicalisers produce identical bytes, then prints throughput (MB/s of canonical output)
# and ratios. Not part of the test suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
groessen=("$@")
[ ${#groessen[@]} -gt 0 ] || groessen=(1 10 100)
command -v node >/dev/null && command -v npm >/dev/null || {
  echo "bench-canonical: node und npm werden gebraucht (z. B. apt-get install nodejs npm)" >&2
  exit 2
}

build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-bench-canonical -j2 >/dev/null
bench="$build/tools/bench-canonical/vtro-bench-canonical"

scratch=$(mktemp -d /tmp/vtro-bench-canonical.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
npm install --silent --no-audit --no-fund --prefix "$scratch/npm" canonicalize >/dev/null
version=$(node -p "JSON.parse(require('fs').readFileSync('$scratch/npm/node_modules/canonicalize/package.json')).version")

cat >"$scratch/npm/messe.mjs" <<'JS'
// Best of three: JSON.parse and canonicalize timed separately; writes the canonical text.
import fs from 'fs';
import canonicalize from 'canonicalize';
const [eingabe, ausgabe] = process.argv.slice(2);
const text = fs.readFileSync(eingabe, 'utf8');
let parse = Infinity, kanon = Infinity, ergebnis;
for (let i = 0; i < 3; i++) {
  const t0 = process.hrtime.bigint();
  const obj = JSON.parse(text);
  const t1 = process.hrtime.bigint();
  ergebnis = canonicalize(obj);
  const t2 = process.hrtime.bigint();
  parse = Math.min(parse, Number(t1 - t0) / 1e9);
  kanon = Math.min(kanon, Number(t2 - t1) / 1e9);
}
fs.writeFileSync(ausgabe, ergebnis, 'utf8');
console.log(`parse ${parse.toFixed(6)}\nkanon ${kanon.toFixed(6)}`);
JS

echo "canonicalize (npm) $version, node $(node --version), $(nproc) Kerne"
printf '%-7s %10s %9s | %12s %12s %14s %14s | %8s %8s | %11s %9s %7s %8s %8s\n' \
  "Ziel" "Buchungen" "MB kan." "direkt MB/s" "allg. MB/s" "npm MB/s" "npm+parse MB/s" \
  "npm/dir" "npm+p/al" "Hash MB/s" "SHA MB/s" "Hash/SHA" "CPU-Fakt" "Schr/SHA"
for mb in "${groessen[@]}"; do
  dir="$scratch/$mb"
  mkdir -p "$dir"
  declare -A w=()
  while read -r name sek bytes; do w[$name]="$sek $bytes"; done < <("$bench" "$dir" "$mb")
  while read -r name sek; do w[$name]="$sek"; done < <(node --max-old-space-size=8192 "$scratch/npm/messe.mjs" \
    "$dir/hash-eingabe.json" "$dir/npm.json")
  if ! cmp -s "$dir/unsere.json" "$dir/npm.json"; then
    echo "ABWEICHUNG bei $mb MB: unsere kanonische Form und die von canonicalize unterscheiden sich" >&2
    cmp "$dir/unsere.json" "$dir/npm.json" | head -1 >&2
    exit 1
  fi
  read -r _ buchungen <<<"${w[buchungen]}"
  read -r direkt bytes <<<"${w[direkt]}"
  read -r allg _ <<<"${w[allgemein]}"
  read -r hash _ <<<"${w[hash]}"
  read -r sha _ <<<"${w[sha256]}"
  read -r hcpu _ <<<"${w[hash-cpu]}"
  read -r scpu _ <<<"${w[sha256-cpu]}"
  read -r dcpu _ <<<"${w[direkt-cpu]}"
  parse=${w[parse]}
  kanon=${w[kanon]}
  awk -v mb="$mb" -v n="$buchungen" -v b="$bytes" -v d="$direkt" -v a="$allg" -v k="$kanon" -v p="$parse" \
      -v h="$hash" -v s="$sha" -v hc="$hcpu" -v sc="$scpu" -v dc="$dcpu" 'BEGIN {
    m = b / 1e6
    printf "%-7s %10d %9.1f | %12.0f %12.0f %14.0f %14.0f | %8.2f %8.2f | %11.0f %9.0f %7.2f %8.2f %8.2f\n",
      mb " MB", n, m, m/d, m/a, m/k, m/(k+p), k/d, (k+p)/a, m/h, m/s, h/s, hc/sc, dc/sc
  }'
  rm -f "$dir"/*.json
done
echo "Bytes identisch: ja (alle Größen). npm/dir = Zeit canonicalize / Zeit direkt; npm+p/al = (JSON.parse + canonicalize) / allgemein."
echo "Hash/SHA = Wanduhr ContentHash / Wanduhr SHA-256 (abwechselnd gemessen, je das Beste von 7); CPU-Fakt = dasselbe in CPU-Zeit."
echo "ContentHash rechnet SHA-256 auf einem zweiten Faden: die Wanduhr verbirgt den Schreiber nur, wenn ein zweiter Kern frei ist."
echo "Schr/SHA = CPU-Zeit des Schreibers der kanonischen Form allein / CPU-Zeit SHA-256: die Untergrenze von Hash/SHA mit freiem zweitem Kern."
echo "Ziele (100 MB): npm/dir ≥ 20 (zuvor 22,5), Hash/SHA ≤ 1,1 (zuvor 1,18 bei 2ba22c6 und 3,1 auf einer belasteten Maschine)."
echo "Last jetzt: $(cut -d' ' -f1-3 /proc/loadavg) bei $(nproc) Kernen"
