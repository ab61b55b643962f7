// Writes generated JSON documents and their canonical form as ECMAScript computes it
// (JSON.stringify with recursively sorted keys; the default sort orders by UTF-16 code units).
// Usage: node orakel.js DIR COUNT
'use strict';
const fs = require('fs');
const path = require('path');
const [dir, anzahlText] = process.argv.slice(2);
const anzahl = Number(anzahlText);

let zustand = 0x9e3779b9;  // deterministic: every run checks the same documents
function zufall() {
  zustand ^= zustand << 13; zustand >>>= 0;
  zustand ^= zustand >>> 17;
  zustand ^= zustand << 5; zustand >>>= 0;
  return zustand / 0x100000000;
}
const ganz = (n) => Math.floor(zufall() * n);

const besondereZahlen = [5e-324, -5e-324, 1e21, 1e-7, -0, 0, 1e20, 1e-6, 9007199254740991, -9007199254740991,
  9007199254740990, 2 ** 53 - 3, 1.7976931348623157e308, -1.7976931348623157e308, 2.2250738585072014e-308, 0.1,
  1 / 3, 4.35, 123456789012345680000, 1.5e300, 333333333.33333329, 1e23, 5e-7, 0.000001];
function zahl() {
  const art = ganz(4);
  if (art === 0) return besondereZahlen[ganz(besondereZahlen.length)];
  if (art === 1) return ganz(2 ** 31) - 2 ** 30;
  // Any finite double: random bit patterns over the whole range.
  const dv = new DataView(new ArrayBuffer(8));
  for (;;) {
    dv.setUint32(0, ganz(2 ** 32)); dv.setUint32(4, ganz(2 ** 32));
    const d = dv.getFloat64(0);
    if (Number.isFinite(d)) return d;
  }
}

const zeichen = [];
for (let c = 0; c < 0x20; c++) zeichen.push(String.fromCharCode(c));
zeichen.push('"', '\\', '/', '\u007f', '\u0080', 'é', 'ü', '€', '\u2028', '\u2029', '\ufeff', '\ue000', '\ud7ff',
  '\ufb33', '\uff5e', '\u{10000}', '\u{1f600}', '\u{10ffff}', 'a', 'Z', ' ', '<');
function text(max) {
  let s = '';
  const n = ganz(max);
  for (let i = 0; i < n; i++) s += zeichen[ganz(zeichen.length)];
  return s;
}
// Keys whose UTF-16 order differs from their code-point order sit beside plain ones.
const schluessel = ['a', 'b', 'B', '\u00e9', '\ufb33', '\u{1f600}', '\u{10000}', '\uff5e', '\ud7ff', 'aa', '', '1', '\u0000x'];

function wert(tiefe) {
  const art = ganz(tiefe > 3 ? 5 : 7);
  switch (art) {
    case 0: return zahl();
    case 1: return text(12);
    case 2: return [true, false, null][ganz(3)];
    case 3: return zahl();
    case 4: return text(4);
    case 5: { const a = []; for (let i = ganz(5); i > 0; i--) a.push(wert(tiefe + 1)); return a; }
    default: {
      const o = {};
      for (let i = ganz(6); i > 0; i--) o[zufall() < 0.6 ? schluessel[ganz(schluessel.length)] : text(5)] = wert(tiefe + 1);
      return o;
    }
  }
}

function kanonisch(v) {
  if (Array.isArray(v)) return '[' + v.map(kanonisch).join(',') + ']';
  if (v !== null && typeof v === 'object')
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + kanonisch(v[k])).join(',') + '}';
  return JSON.stringify(v);
}

for (let i = 0; i < anzahl; i++) {
  const dokument = i % 3 === 0 ? { zahlen: Array.from({ length: 20 }, zahl) } : wert(0);
  fs.writeFileSync(path.join(dir, `ein_${i}.json`), JSON.stringify(dokument, null, i % 2 ? 1 : undefined));
  fs.writeFileSync(path.join(dir, `aus_${i}.json`), kanonisch(dokument));
}
