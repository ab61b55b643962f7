// vtro-snapshot-bench: misst LiesSnapshot gegen eine gefüllte Datenbank.
//
//   vtro-snapshot-bench --dsn "..." [--stichtag 2024-06-30] [--schnitt 2024-03-31] [--laeufe 3]
#include <chrono>
#include <cstdio>
#include <iostream>

#include "basis/flags.h"
#include "db/store.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, stichtag = "2024-06-30", schnitt = "2024-03-31";
  int64_t laeufe = 3;
  vtro::basis::Flags f("vtro-snapshot-bench");
  f.Text("dsn", &dsn, "VERBINDUNG", "Verbindungstext (vtro_connector)");
  f.Text("stichtag", &stichtag, "JJJJ-MM-TT", "letzter Tag der Periode");
  f.Text("schnitt", &schnitt, "JJJJ-MM-TT", "Übertragsdatum");
  f.Zahl("laeufe", &laeufe, "N", "Zahl der Messläufe");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = f.Parse(args, std::cerr); !s) return s.error().Ist(vtro::basis::ErrHilfe) ? 0 : 2;
  std::chrono::year_month_day st{}, sn{};
  if (!datum(stichtag, st) || !datum(schnitt, sn)) {
    std::cerr << "Fehler: Datum nicht lesbar\n";
    return 2;
  }
  const auto ktx = vtro::basis::Kontext::Hintergrund();
  auto store = vtro::db::Store::Open(ktx, dsn);
  if (!store) {
    std::cerr << "Fehler: " << store.error().Text() << "\n";
    return 1;
  }
  for (int64_t i = 0; i < laeufe; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto s = store->LiesSnapshot(ktx, st, cutoff(st), cutoff(sn), std::chrono::system_clock::now());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!s) {
      std::cerr << "Fehler: " << s.error().Text() << "\n";
      return 1;
    }
    std::cout << "Lauf " << i + 1 << ": " << ms.count() << " ms, " << s->Salden.size() << " Salden, "
              << s->Buchungen.size() << " Buchungen, " << s->Uebertraege.size() << " Überträge\n";
  }
  store->Close();
  return 0;
}
