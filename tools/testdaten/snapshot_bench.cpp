// vtro-snapshot-bench: LiesSnapshot gegen den Server, der dieselben Zeilen mit COPY liefert.
//
//   vtro-snapshot-bench --dsn "host=127.0.0.1 port=... dbname=... user=vtro_connector"
//                       [--stichtag 2024-06-30] [--schnitt 2024-05-31] [--laeufe 5]
//
// Das Kennwort kommt aus dem Verbindungstext oder aus PGPASSWORD. Je Lauf zwei Seiten, jede in
// einem eigenen Kindprozess mit bereits aufgebauter Verbindung, abwechselnd in der Reihenfolge:
//   A  LiesSnapshot, wie der Dienst es tut (Pool, eine lesende REPEATABLE-READ-Transaktion);
//   B  dieselben Anweisungen mit denselben Parametern in derselben Art Transaktion, jede als
//      COPY (…) TO STDOUT; die Zeilen werden mit PQgetCopyData gelesen und verworfen. Die
//      gezählten Bytes sind die "Größe der Zeilen als Text".
// Speicher: jedes Kind setzt nach dem Verbindungsaufbau die Spitze seines residenten Speichers
// zurück (/proc/self/clear_refs, 5) und misst danach VmHWM gegen VmRSS davor; gemeldet wird
// also der Zuwachs während des Lesens, einschließlich des fertigen Snapshots, den A am Ende
// noch hält ("davon Ergebnis": VmRSS danach gegen davor).
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "basis/flags.h"
#include "db/store.h"
#include "testdaten/seiten.h"
#include "testdaten/testdaten.h"

namespace {

using Uhr = std::chrono::steady_clock;
using namespace vtro::testdaten::bench;

bool datum(const std::string& s, std::chrono::year_month_day& d) {
  int j = 0;
  unsigned m = 0, t = 0;
  if (std::sscanf(s.c_str(), "%d-%u-%u", &j, &m, &t) != 3) return false;
  d = std::chrono::year_month_day{std::chrono::year(j), std::chrono::month(m), std::chrono::day(t)};
  return d.ok();
}

// Wanduhrsekunden von 00:00:00 des Folgetags.
int64_t cutoff(std::chrono::year_month_day d) {
  return (std::chrono::sys_days(d) + std::chrono::days(1)).time_since_epoch().count() * int64_t{86400};
}

Messung seiteSnapshot(const std::string& dsn, std::chrono::year_month_day st, std::chrono::year_month_day sn) {
  Messung m;
  const auto ktx = vtro::basis::Kontext::Hintergrund();
  auto store = vtro::db::Store::Open(ktx, dsn);
  if (!store) {
    fehlerSetzen(m, store.error().Text());
    return m;
  }
  m.rssVor = vtro::testdaten::SpitzeZuruecksetzen();
  const auto t0 = Uhr::now();
  auto s = store->LiesSnapshot(ktx, st, cutoff(st), cutoff(sn), std::chrono::system_clock::now());
  m.sekunden = std::chrono::duration<double>(Uhr::now() - t0).count();
  const auto [rss, hwm] = vtro::testdaten::SpeicherJetzt();
  m.spitze = hwm, m.rssNach = rss;
  if (!s) {
    fehlerSetzen(m, s.error().Text());
    return m;
  }
  m.buchungen = static_cast<long long>(s->Buchungen.size());
  m.zeilen = static_cast<long long>(1 + 4 + s->Uebertraege.size() + s->Buchungen.size() + s->Salden.size() +
                                    s->Tauschpartner.size() + s->Ladungstraeger.size() + 1);
  m.ok = true;
  store->Close();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, stichtag = "2024-06-30", schnitt = "2024-05-31";
  int64_t laeufe = 5;
  vtro::basis::Flags f("vtro-snapshot-bench");
  f.Text("dsn", &dsn, "VERBINDUNG", "Verbindungstext (vtro_connector über TCP; Kennwort auch aus PGPASSWORD)");
  f.Text("stichtag", &stichtag, "JJJJ-MM-TT", "letzter Tag der Periode");
  f.Text("schnitt", &schnitt, "JJJJ-MM-TT", "Übertragsdatum");
  f.Zahl("laeufe", &laeufe, "N", "Zahl der Messläufe");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = f.Parse(args, std::cerr); !s) return s.error().Ist(vtro::basis::ErrHilfe) ? 0 : 2;
  std::chrono::year_month_day st{}, sn{};
  if (!datum(stichtag, st) || !datum(schnitt, sn) || laeufe < 1) {
    std::cerr << "Fehler: Datum oder Zahl der Läufe nicht lesbar\n";
    return 2;
  }

  // Den eigenen Partner liest LiesSnapshot selbst; die COPY-Seite braucht ihn für die Parameter.
  const Messung vorab = imKind([&] {
    Messung m;
    const auto ktx = vtro::basis::Kontext::Hintergrund();
    auto store = vtro::db::Store::Open(ktx, dsn);
    auto si = store ? store->SystemInfo(ktx) : vtro::basis::Ergebnis<vtro::db::SystemInfo>(store.error());
    if (!si) {
      fehlerSetzen(m, si.error().Text());
      return m;
    }
    m.zeilen = si->OwnerTPKey;
    m.ok = si->OwnerTPKey > 0;
    if (!m.ok) fehlerSetzen(m, "owner_tp_key ist nicht gesetzt");
    return m;
  });
  if (!vorab.ok) {
    std::cerr << "Fehler: " << vorab.fehler << "\n";
    return 1;
  }
  const auto anweisungen = vtro::db::SnapshotAnweisungenFuer(st, vorab.zeilen, cutoff(st), cutoff(sn));

  std::printf("Periode bis %s, Übertrag bis %s, eigener Partner %lld\n", stichtag.c_str(), schnitt.c_str(),
              vorab.zeilen);
  std::printf("A = LiesSnapshot, B = dieselben Anweisungen als COPY (…) TO STDOUT, verworfen\n");
  std::printf("Speicher: Zuwachs der residenten Spitze (VmHWM) des Kindprozesses über seinen Stand vor dem Lesen\n\n");
  std::printf("%-5s %-4s %9s %9s %9s %11s %12s %11s\n", "Lauf", "Folge", "A s", "B s", "A/B", "A Spitze MB",
              "A Ergebn. MB", "B Spitze MB");
  std::vector<double> ta, tb, verh;
  Messung letzteA, letzteB;
  long maxSpitzeA = 0;
  for (int64_t lauf = 1; lauf <= laeufe; ++lauf) {
    const bool aZuerst = lauf % 2 == 1;
    Messung a, b;
    if (aZuerst) {
      a = imKind([&] { return seiteSnapshot(dsn, st, sn); });
      b = imKind([&] { return seiteCopy(dsn, anweisungen); });
    } else {
      b = imKind([&] { return seiteCopy(dsn, anweisungen); });
      a = imKind([&] { return seiteSnapshot(dsn, st, sn); });
    }
    if (!a.ok || !b.ok) {
      std::cerr << "Fehler: " << (a.ok ? b.fehler : a.fehler) << "\n";
      return 1;
    }
    ta.push_back(a.sekunden);
    tb.push_back(b.sekunden);
    verh.push_back(a.sekunden / b.sekunden);
    maxSpitzeA = std::max(maxSpitzeA, a.spitze - a.rssVor);
    std::printf("%-5lld %-5s %9.2f %9.2f %9.2f %11.1f %12.1f %11.1f\n", static_cast<long long>(lauf),
                aZuerst ? "A,B" : "B,A", a.sekunden, b.sekunden, a.sekunden / b.sekunden,
                (a.spitze - a.rssVor) / 1e6, (a.rssNach - a.rssVor) / 1e6, (b.spitze - b.rssVor) / 1e6);
    letzteA = a, letzteB = b;
  }
  const double text = static_cast<double>(letzteB.bytes);
  std::printf("\nZeilen: A %lld (davon %lld Buchungen), B %lld (davon %lld Buchungen)\n", letzteA.zeilen,
              letzteA.buchungen, letzteB.zeilen, letzteB.buchungen);
  std::printf("Zeilen als Text (COPY): %.0f Bytes = %.2f MB\n", text, text / 1e6);
  std::printf("Median A %.2f s, Median B %.2f s, Verhältnis der Mediane %.2f (Median der Einzelverhältnisse %.2f)\n",
              median(ta), median(tb), median(ta) / median(tb), median(verh));
  std::printf("Speicherspitze A höchstens %.1f MB = %.2f × Textgröße\n", maxSpitzeA / 1e6, maxSpitzeA / text);
  std::printf("Ziel: Zeit ≤ 1,5 × COPY: %s; Spitze < 2 × Text: %s\n", median(ta) / median(tb) <= 1.5 ? "ja" : "nein",
              maxSpitzeA < 2 * text ? "ja" : "nein");
  return 0;
}
