// The connector under faults, as a real process: killed at random moments, stopped by SIGTERM,
// its database crashing and coming back mid-cycle, the cloud dropping connections, stalling and
// answering with every error kind in random order, while data change and partners answer.
// Afterwards nothing accepted may be lost, no staging row doubled, no command acknowledged
// without its row, the state file must always open, and the log stays within its rotation.
//
// VTRO_STOERUNG_VERSUCHE sets the number of trials (default 10, a short pass); the long pass is
// tools/fehlerprobe/fehlerprobe.sh. The figures are printed at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "app/dienst.h"
#include "cmd/testwelt.h"
#include "salden/salden.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using namespace test;
using json = nlohmann::json;

int versuche() {
  const char* v = std::getenv("VTRO_STOERUNG_VERSUCHE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 10;
}

testdaten::Umfang umfangBisHeute() {
  const auto jetzt = timeutil::Jetzt(*timeutil::Zeitzone());
  const auto anfang = timeutil::PlusTage(app::LetzterAbgeschlossenerMonat(jetzt), -60);
  return {.Partner = 8, .Ladungstraeger = 3, .Buchungen = 300,
          .Start = timeutil::TageSeitEpoche(static_cast<int>(anfang.year()), static_cast<unsigned>(anfang.month()), 1) *
                   86400,
          .SpanneTage = 120};
}

// A valid partner answer: a balance-level dispute or a hint, alternately.
std::string kommando(const std::string& id, int nr) {
  const std::string jetzt = timeutil::RFC3339(timeutil::Jetzt(*timeutil::Zeitzone()));
  if (nr % 2 == 0)
    return json{{"command_id", id},
                {"type", "stage_confirmation"},
                {"erzeugt_um", jetzt},
                {"payload",
                 {{"cloud_confirmation_id", "c-" + id},
                  {"tp_key", 2 + nr % 5},
                  {"lt_key", 1 + nr % 3},
                  {"bewegung_key", 0},
                  {"decision", "disputed"},
                  {"bestaetigt_um", jetzt},
                  {"saldo_richtung", 1}}}}
        .dump();
  return json{{"command_id", id},
              {"type", "stage_hinweis"},
              {"erzeugt_um", jetzt},
              {"payload",
               {{"cloud_hinweis_id", "h-" + id},
                {"art", "email_unzustellbar"},
                {"tp_key", 2 + nr % 5},
                {"text", "Mitteilung kam zurück"},
                {"erkannt_um", jetzt}}}}
      .dump();
}

testcloud::Reaktion stoerung(std::mt19937& z) {
  static const char* pfade[] = {"/v1/salden", "/v1/commands", "/v1/commands/ack"};
  testcloud::Reaktion r;
  r.Pfad = pfade[z() % 3];
  switch (z() % 9) {
    case 0: r.Abbrechen = true; break;
    case 1: r.Verzoegerung = std::chrono::milliseconds(500 + z() % 2500); break;
    case 2: r.Status = 500; r.Body = "kaputt"; break;
    case 3: r.Status = 503; r.Body = R"({"code":"wartung"})"; break;
    case 4: r.Status = 401; r.Body = R"({"code":"zertifikat"})"; break;
    case 5: r.Status = 409; r.Body = R"({"code":"version_unbekannt"})"; break;
    case 6: r.Status = 409; r.Body = R"({"code":"schnitt_unplausibel"})"; break;
    case 7: r.Status = 409; r.Body = R"({"code":"schnitt_abweichend"})"; break;  // without a readable date
    default: r.Status = 400; r.Body = R"({"code":"ungueltig"})"; break;
  }
  return r;
}

std::uintmax_t groessteProtokolldatei(const std::string& ordner, std::size_t& dateien) {
  std::uintmax_t g = 0;
  dateien = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ordner, ec)) {
    if (!e.is_regular_file()) continue;
    ++dateien;
    g = std::max(g, e.file_size());
  }
  return g;
}

TEST(Stoerung, NichtsGehtVerlorenNichtsDoppelt) {
  EigenerCluster cluster;
  ASSERT_TRUE(cluster.ok);
  Welt w(umfangBisHeute());
  w.umgebung["VTRO_LOG_MAX_MB"] = "1";
  w.umgebung["VTRO_LOG_DATEIEN"] = "3";
  w.umgebung["VTRO_LOG_LEVEL"] = "debug";
  const std::string logOrdner = w.log().substr(0, w.log().rfind('/'));

  std::mt19937 z(std::random_device{}());
  const int n = versuche();
  int kommandos = 0, kills = 0, beendet = 0, dbAusfaelle = 0, stoerungen = 0, zustandFehler = 0;
  // A start may fail for a reason of the moment (the database just stopped): the texts are shown.
  std::multiset<std::string> startFehler;
  std::uintmax_t groesste = 0;
  std::size_t meisteDateien = 0;

  for (int i = 0; i < n; ++i) {
    if (z() % 2 == 0) {
      ASSERT_EQ(w.k.AlsApp("UPDATE bewegungen SET tp1_lt = tp1_lt + 1 WHERE key = " + std::to_string(1 + z() % 200) +
                           "; UPDATE tablechanges SET value = value + 1 WHERE tablename = 'bewegungen'"),
                "");
    }
    for (int k = static_cast<int>(z() % 4); k > 0; --k, ++kommandos)
      ASSERT_TRUE(w.cloud->LegeKommandoAb(kommando("k" + std::to_string(kommandos), kommandos)));
    for (int k = static_cast<int>(z() % 4); k > 0; --k, ++stoerungen) w.cloud->Reagiere(stoerung(z));

    const std::size_t gestartet = mitMsg(zeilen(Lies(w.log())), "Upload-Schleife gestartet").size();
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
    ASSERT_GT(p.pid, 0);
    const auto ende = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + z() % 2800);
    // The database goes down while this run works (its first cycle has begun).
    if (z() % 5 == 0 && warteAufZeile(w.log(), "Upload-Schleife gestartet", gestartet + 1, 5s)) {
      ++dbAusfaelle;
      ASSERT_TRUE(cluster.anhalten());
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + z() % 1500));
      ASSERT_TRUE(cluster.fortsetzen());
    }
    std::this_thread::sleep_for(std::max(std::chrono::steady_clock::duration(0), ende - std::chrono::steady_clock::now()));
    if (z() % 4 == 0) {
      ++beendet;
      kill(p.pid, SIGTERM);
      const int st = p.warte(15s);
      // A stop request before the signal hook exists ends the process by the signal itself.
      EXPECT_TRUE(st == 0 || st == 128 + SIGTERM || st == 1) << st << Lies(w.ordner / "err.txt");
      if (st == 1) startFehler.insert(Lies(w.ordner / "err.txt"));
    } else {
      ++kills;
      kill(p.pid, SIGKILL);
      const int st = p.warte();
      if (st == 1) startFehler.insert(Lies(w.ordner / "err.txt"));
    }
    auto st = state::State::Open(w.stateDatei());
    if (!st) {
      ++zustandFehler;
      ADD_FAILURE() << "Zustandsdatei nach Versuch " << i << ": " << st.error().Text();
    } else {
      (void)(*st)->Close();
    }
    std::size_t dateien = 0;
    groesste = std::max(groesste, groessteProtokolldatei(logOrdner, dateien));
    meisteDateien = std::max(meisteDateien, dateien);
  }

  // Calm again: the connector finishes its work.
  w.cloud->KeineReaktionenMehr();
  const auto stichtag = app::LetzterAbgeschlossenerMonat(timeutil::Jetzt(*timeutil::Zeitzone()));
  auto gespeicherterSchnitt = [&]() -> timeutil::Datum {
    auto st = state::State::Open(w.stateDatei());
    auto s = st ? (*st)->Schnitt() : basis::Ergebnis<std::optional<timeutil::Datum>>(st.error());
    if (st) (void)(*st)->Close();
    return s && *s ? **s : app::LetzterAbgeschlossenerMonat(timeutil::MitternachtUTC(stichtag));
  }();
  std::string erwartet;
  {
    auto store = db::Store::Open(basis::Kontext::Hintergrund(), w.k.ConnectorDsn());
    ASSERT_TRUE(store) << store.error().Text();
    auto snap = store->LiesSnapshot(basis::Kontext::Hintergrund(), stichtag, timeutil::StichtagCutoff(stichtag),
                                    timeutil::StichtagCutoff(gespeicherterSchnitt), std::chrono::system_clock::now());
    store->Close();
    ASSERT_TRUE(snap) << snap.error().Text();
    auto bau = salden::Build(stichtag, gespeicherterSchnitt, "x", std::move(*snap), timeutil::Jetzt(*timeutil::Zeitzone()));
    ASSERT_TRUE(bau) << bau.error().Text();
    erwartet = bau->Upload.ContentHash;
  }
  auto angekommen = [&] {
    for (const auto& u : w.cloud->Uploads())
      if (json::parse(u)["content_hash"] == erwartet) return true;
    return false;
  };
  // A waiting entry may still sit out its back-off (at most 300 s) before the last state follows.
  const auto ruheBeginn = std::chrono::steady_clock::now();
  {
    const std::size_t vorher = mitMsg(zeilen(Lies(w.log())), "Upload-Schleife gestartet").size();
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
    // The stop request comes only once the run is up (its signal handling in place).
    EXPECT_TRUE(warteAufZeile(w.log(), "Upload-Schleife gestartet", vorher + 1, 60s));
    const auto bis = std::chrono::steady_clock::now() + 7min;
    while (std::chrono::steady_clock::now() < bis && !(angekommen() && w.cloud->OffeneKommandos().empty()))
      std::this_thread::sleep_for(200ms);
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.warte(15s), 0) << Lies(w.ordner / "err.txt");
  }

  const auto ruhe = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ruheBeginn);

  // Figures and invariants.
  auto st = state::State::Open(w.stateDatei());
  ASSERT_TRUE(st) << st.error().Text();
  const std::string periode = timeutil::MonatText(stichtag);
  const auto hash = *(*st)->LetzterHash(periode);
  const auto wartend = *(*st)->OutboxAnzahl();
  (void)(*st)->Close();
  const int verloren = (angekommen() && hash && *hash == erwartet) ? 0 : 1;
  EXPECT_EQ(verloren, 0) << "der letzte Stand ist nicht in der Cloud angekommen oder nicht vermerkt";
  EXPECT_EQ(wartend, 0u);

  const auto doppelt = std::stoi(w.k.Wert(
      "SELECT (SELECT count(*) - count(DISTINCT command_id) FROM vtro_ext.saldo_bestaetigung) + "
      "(SELECT count(*) - count(DISTINCT command_id) FROM vtro_ext.hinweis)"));
  EXPECT_EQ(doppelt, 0);
  std::set<std::string> mitZeile;
  for (const auto& id : w.k.Spalte("SELECT command_id FROM vtro_ext.saldo_bestaetigung UNION ALL "
                                   "SELECT command_id FROM vtro_ext.hinweis"))
    mitZeile.insert(id);
  int ohneZeile = 0, quittungen = 0;
  std::set<std::string> quittiert;
  for (const auto& a : w.cloud->Acks()) {
    const auto j = json::parse(a);
    ++quittungen;
    quittiert.insert(j["command_id"]);
    if (j["status"] != "failed" && !mitZeile.count(j["command_id"])) ++ohneZeile;
    EXPECT_NE(j["status"], "failed") << a;
  }
  EXPECT_EQ(ohneZeile, 0);
  EXPECT_EQ(static_cast<int>(quittiert.size()), kommandos);
  EXPECT_EQ(static_cast<int>(mitZeile.size()), kommandos);
  EXPECT_TRUE(w.cloud->OffeneKommandos().empty());
  EXPECT_EQ(zustandFehler, 0);
  // Rotation: no file beyond its limit (1 MiB plus the record that crossed it), at most the kept
  // rotated files beside the current one.
  EXPECT_LE(groesste, 1024u * 1024u + 64u * 1024u);
  EXPECT_LE(meisteDateien, 4u);

  int angenommen = 0;
  for (const auto& u : w.cloud->Uploads()) (void)u, ++angenommen;
  std::printf(
      "Versuche: %d (kill -9: %d, SIGTERM: %d, Datenbank angehalten und fortgesetzt: %d, Cloud-Störungen: %d)\n"
      "Uploads angenommen: %d, Uploads verloren: %d, Staging-Zeilen doppelt: %d, quittiert ohne Zeile: %d\n"
      "Kommandos: %d, Quittungen: %d, Zustandsdatei nicht öffenbar: %d, Starts mit Fehler: %zu\n"
      "größte Protokolldatei: %ju Bytes, höchstens %zu Protokolldateien; Ruhephase bis alles zugestellt: %lld s\n",
      n, kills, beendet, dbAusfaelle, stoerungen, angenommen, verloren, doppelt, ohneZeile, kommandos, quittungen,
      zustandFehler, startFehler.size(), groesste, meisteDateien, static_cast<long long>(ruhe.count()));
  for (auto it = startFehler.begin(); it != startFehler.end(); it = startFehler.upper_bound(*it))
    std::printf("  %zu× %s", startFehler.count(*it), it->c_str());
}

}  // namespace
}  // namespace vtro::cmd
