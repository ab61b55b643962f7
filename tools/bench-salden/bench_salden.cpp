// Benchmark helper for bench-salden.sh: one month with about a million bookings of the company
// (the default 1 560 000 movements give about 1.18 million, the rest lies between other partners
// or is filtered as the application filters it).
//
//   vtro-bench-salden --sockdir DIR --port N [--buchungen N] [--laeufe N]
//
// Creates a scratch database in the test cluster (core schema, generated bookings all in
// June 2026, extension schema, owner 1), then per run: LiesSnapshot as vtro_connector, and
// Build (which includes the content hash) on that snapshot. Reports the times side by side,
// the time of the content hash alone, the payload's JSON size, and the peak resident memory
// during Build (reset before it) against that size. Drops the database at the end.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "basis/flags.h"
#include "canonical/canonical.h"
#include "contracts/db/skripte.h"
#include "salden/salden.h"
#include "testdaten/testdaten.h"

using namespace vtro;

namespace {

bool fahre(const std::string& dsn, const std::string& sql, const char* was) {
  PGconn* c = PQconnectdb(dsn.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::cerr << "Fehler: " << was << ": " << PQresultErrorMessage(r);
    PQclear(r);
  } else {
    std::cerr << "Fehler: " << was << ": " << PQerrorMessage(c);
  }
  PQfinish(c);
  return ok;
}

double sekunden(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sockdir;
  int64_t port = 0, buchungen = 1'560'000, laeufe = 3;
  basis::Flags f("vtro-bench-salden");
  f.Text("sockdir", &sockdir, "VERZEICHNIS", "Socket-Verzeichnis des Testclusters");
  f.Zahl("port", &port, "N", "Port des Testclusters");
  f.Zahl("buchungen", &buchungen, "N", "Bewegungen im Juni 2026 (etwa drei Viertel davon werden Buchungen der eigenen Firma)");
  f.Zahl("laeufe", &laeufe, "N", "Messläufe");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = f.Parse(args, std::cerr); !s) return s.error().Ist(basis::ErrHilfe) ? 0 : 2;

  const std::string basisDsn = "host=" + sockdir + " port=" + std::to_string(port) + " user=postgres";
  const std::string name = "vtro_bench_salden_" + std::to_string(::getpid());
  const std::string dsn = basisDsn + " dbname=" + name;
  if (!fahre(basisDsn + " dbname=postgres", "CREATE DATABASE " + name, "Datenbank anlegen")) return 1;
  struct Aufraeumen {
    std::string dsn, name;
    ~Aufraeumen() { fahre(dsn + " dbname=postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", "Datenbank löschen"); }
  } aufraeumen{basisDsn, name};

  const timeutil::Datum stichtag = std::chrono::year(2026) / 6 / 30;
  const timeutil::Datum schnitt = std::chrono::year(2026) / 5 / 31;
  testdaten::Umfang u;
  u.Partner = 400;
  u.Ladungstraeger = 12;
  u.Buchungen = buchungen;
  u.Start = timeutil::StichtagCutoff(schnitt);  // 2026-06-01 00:00
  u.SpanneTage = 29;
  auto t0 = std::chrono::steady_clock::now();
  if (!fahre(dsn, std::string(testdaten::KernschemaSql()), "Kernschema") ||
      !fahre(dsn, testdaten::TestdatenSql(u), "Testdaten") ||
      !fahre(dsn, std::string(contracts::db::VtroExtSql()), "vtro_ext.sql") ||
      !fahre(dsn, "INSERT INTO vtro_ext.config (key, value) VALUES ('owner_tp_key', '1') ON CONFLICT (key) DO UPDATE "
                  "SET value = EXCLUDED.value; ANALYZE",
             "owner_tp_key"))
    return 1;
  std::printf("Bestand angelegt in %.1f s\n", sekunden(t0));

  const auto ktx = basis::Kontext::Hintergrund();
  auto store = db::Store::Open(ktx, basisDsn + " dbname=" + name + " user=vtro_connector");
  if (!store) {
    std::cerr << "Fehler: " << store.error().Text() << "\n";
    return 1;
  }
  const auto zone = timeutil::Zeitzone().value();
  std::printf("%-5s %10s %12s %12s %10s %9s %12s %12s %12s %8s\n", "Lauf", "Buchungen", "LiesSnapshot", "Build+Hash",
              "Hash", "Verh.", "JSON MB", "RSS vor MB", "Spitze MB", "Sp./JSON");
  for (int64_t lauf = 1; lauf <= laeufe; ++lauf) {
    const auto jetzt = timeutil::Jetzt(zone);
    t0 = std::chrono::steady_clock::now();
    auto snap = store->LiesSnapshot(ktx, stichtag, timeutil::StichtagCutoff(stichtag), timeutil::StichtagCutoff(schnitt),
                                    timeutil::Systemzeit(jetzt));
    const double tLesen = sekunden(t0);
    if (!snap) {
      std::cerr << "Fehler: " << snap.error().Text() << "\n";
      return 1;
    }
    const std::size_t anzahl = snap->Buchungen.size();
    const long rssVor = testdaten::SpitzeZuruecksetzen();
    t0 = std::chrono::steady_clock::now();
    auto bau = salden::Build(stichtag, schnitt, "bench", std::move(*snap), jetzt);
    const double tBau = sekunden(t0);
    const long spitze = testdaten::SpeicherJetzt().spitze;
    if (!bau) {
      std::cerr << "Fehler: " << bau.error().Text() << "\n";
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    auto hash = canonical::ContentHash(bau->Upload);
    const double tHash = sekunden(t0);
    if (!hash || *hash != bau->Upload.ContentHash) {
      std::cerr << "Fehler: Hash nicht reproduzierbar\n";
      return 1;
    }
    const std::size_t json = model::ZuJson(bau->Upload).value().size();
    std::printf("%-5lld %10zu %10.2f s %10.2f s %8.2f s %9.2f %12.1f %12.1f %12.1f %8.2f\n", static_cast<long long>(lauf),
                anzahl, tLesen, tBau, tHash, tBau / tLesen, json / 1e6, rssVor / 1e6, spitze / 1e6,
                static_cast<double>(spitze) / static_cast<double>(json));
  }
  store->Close();
  return 0;
}
