// Benchmark helper for bench-kommandos.sh.
//
//   vtro-bench-kommandos [--polls N] [--laeufe N]
//
// Per run, in a fresh scratch database of the test cluster (VTRO_TEST_PG_* in the environment):
//   loop:     N·100 confirmations queued in the test cloud (mutual TLS on loopback), fetched,
//             written and acknowledged by N calls of the engine's HoleUndVerarbeite (100 per poll);
//   baseline: the same rows (under other ids), converted beforehand, inserted with the same
//             statement one by one over one libpq connection (PQexecParams, autocommit).
// What made the figure wander on a shared machine: each side met other seconds of the machine's
// load, the server's autovacuum visited one side's table or the other's, and each side talked
// to a server process of its own, whose place among the busy cores decided much of the time
// per statement (single ratios ranged from 0.89 to 1.98, and interleaving alone still gave
// 0.68–1.61). So the two sides run interleaved, a poll of the loop beside the baseline's 100
// rows, in turns first and second, into one table without autovacuum, and over one and the
// same connection: the loop's pool holds one, and the baseline borrows it between polls. A
// run's ratio is the median over its pairs of blocks; the ratio of the sums is printed beside
// it. Reports commands per second of both, the ratio per run and its median, and the
// CPU time the loop's own thread spent per command (JSON, TLS client, libpq client; the
// server and the test cloud excluded).
#include <libpq-fe.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dienst.h"
#include "app/testhilfe.h"
#include "basis/flags.h"
#include "certs/testcerts.h"
#include "cloudclient/client.h"
#include "commands/commands.h"
#include "commands/testhilfe.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

using namespace vtro;

namespace {

double cpuSekunden() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seit(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

model::Command kommando(int64_t i) {
  return commands::test::Kommando(
      "cmd-" + std::to_string(i), "stage_confirmation",
      commands::test::Bestaetigung({{"cloud_confirmation_id", "\"conf-" + std::to_string(i) + "\""},
                                    {"bewegung_key", std::to_string(1000 + i)}}));
}

std::string kommandoJson(const model::Command& k) {
  return R"({"command_id":")" + k.CommandID + R"(","type":")" + k.Type + R"(","erzeugt_um":")" + k.ErzeugtUm +
         R"(","payload":)" + k.Payload.text + "}";
}

template <class T>
std::string txt(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string();
}

struct Messung {
  double wand = 0, cpu = 0;
};

// The baseline: one statement per row over one connection; rows [von, bis) of `zeilen`.
bool einzeln(PGconn* c, const std::vector<db::StagingZeile>& zeilen, std::size_t von, std::size_t bis, Messung& m) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSekunden();
  for (std::size_t zeile = von; zeile < bis; ++zeile) {
    const auto& z = zeilen[zeile];
    const std::string w[26] = {z.CommandID, z.CloudConfirmationID, z.SnapshotID, z.Periode, z.Stichtag,
                               std::to_string(z.TPKey), std::to_string(z.LtKey), std::to_string(z.BewegungKey),
                               z.Decision, txt(z.KorrekturMenge), z.Kommentar, z.BestaetigtVon,
                               txt(z.BestaetigtUmZeit), txt(z.SaldoRichtung), txt(z.SourceCounterBewegungen),
                               txt(z.SourceCounterBewegungenKopf), txt(z.SollTp1Lt), txt(z.SollTp1LtMulti),
                               txt(z.SollTp2Lt), txt(z.SollTp2LtMulti), txt(z.SollZeit), txt(z.SollSaldo),
                               txt(z.SollKopfKey), txt(z.SollTp1Key), txt(z.SollTp2Key), txt(z.UebertragBis)};
    const bool null[26] = {false, false, false, false, false, false, false, false, false, !z.KorrekturMenge,
                           false, false, !z.BestaetigtUmZeit, !z.SaldoRichtung, !z.SourceCounterBewegungen,
                           !z.SourceCounterBewegungenKopf, !z.SollTp1Lt, !z.SollTp1LtMulti, !z.SollTp2Lt,
                           !z.SollTp2LtMulti, !z.SollZeit, !z.SollSaldo, !z.SollKopfKey, !z.SollTp1Key,
                           !z.SollTp2Key, !z.UebertragBis};
    const char* p[26];
    for (int i = 0; i < 26; ++i) p[i] = null[i] ? nullptr : w[i].c_str();
    PGresult* r = PQexecParams(c, db::InsertBestaetigungSql, 26, nullptr, p, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::cerr << "Fehler: " << PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) return false;
  }
  m.wand += seit(t0);
  m.cpu += cpuSekunden() - c0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t polls = 100, laeufe = 3;
  basis::Flags f("vtro-bench-kommandos");
  f.Zahl("polls", &polls, "N", "Abrufe zu je 100 Kommandos");
  f.Zahl("laeufe", &laeufe, "N", "Messläufe");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = f.Parse(args, std::cerr); !s) return s.error().Ist(basis::ErrHilfe) ? 0 : 2;
  if (const auto fehlt = testpg::FehlendeUmgebung(); !fehlt.empty()) {
    std::cerr << fehlt << "\n";
    return 2;
  }
  const int64_t anzahl = polls * 100;

  app::test::Ordner ordner;
  auto satz = testcerts::ErzeugeSatz(ordner / "certs");
  if (!satz) {
    std::cerr << satz.error().Text() << "\n";
    return 1;
  }
  auto cloud = testcloud::TestCloud::Starte({.Tls = true,
                                             .CertDatei = satz->Server.CertDatei,
                                             .KeyDatei = satz->Server.KeyDatei,
                                             .ClientCADatei = satz->CA.CertDatei});
  if (!cloud) {
    std::cerr << cloud.error().Text() << "\n";
    return 1;
  }
  auto client = cloudclient::Client::New({.CloudURL = (*cloud)->BasisURL(),
                                          .CertDatei = satz->Client.CertDatei,
                                          .KeyDatei = satz->Client.KeyDatei,
                                          .CADatei = satz->CA.CertDatei,
                                          .ConnectorVersion = "bench"});
  if (!client) {
    std::cerr << client.error().Text() << "\n";
    return 1;
  }
  const timeutil::Zone berlin = *timeutil::Zeitzone();

  std::vector<model::Command> kommandos;
  std::vector<db::StagingZeile> zeilen;
  for (int64_t i = 0; i < anzahl; ++i) {
    kommandos.push_back(kommando(i));
    zeilen.push_back(*commands::ZuStagingZeile(kommandos.back(), berlin));
  }

  // The baseline's rows under ids of their own, so that they share the loop's table.
  std::vector<db::StagingZeile> zeilenBasis = zeilen;
  for (auto& z : zeilenBasis) {
    z.CommandID = "basis-" + z.CommandID;
    z.CloudConfirmationID = "basis-" + z.CloudConfirmationID;
  }

  std::vector<double> schleife, basis, cpu, cpuBasis, verhaeltnis, summenVerhaeltnis;
  for (int64_t lauf = 0; lauf < laeufe; ++lauf) {
    // Both sides set up before either is timed.
    db::test::KundenDb kSchleife;
    kSchleife.Fuellen({.Partner = 3, .Ladungstraeger = 2, .Buchungen = 10});
    // The server's autovacuum would visit the growing staging table at times of its choosing,
    // on the same cores.
    if (auto fehler = kSchleife.Super("ALTER TABLE vtro_ext.saldo_bestaetigung SET (autovacuum_enabled = off)");
        !fehler.empty()) {
      std::cerr << "Fehler: " << fehler << "\n";
      return 1;
    }
    // One connection in the pool: the loop uses one at a time anyway, and the baseline borrows it.
    auto store = db::Store::Open(basis::Kontext::Hintergrund(), kSchleife.ConnectorDsn(), db::PoolGrenzen{.Max = 1, .Min = 1});
    if (!store) {
      std::cerr << store.error().Text() << "\n";
      return 1;
    }
    auto zustand = state::State::Open(ordner / ("state-" + std::to_string(lauf) + ".db"));
    if (!zustand) {
      std::cerr << zustand.error().Text() << "\n";
      return 1;
    }
    config::Config c;
    c.CommandWait = 0;
    c.ConnectorVersion = "bench";
    auto dienst = app::Dienst::Neu(logging::Logger(), *store, **zustand, **client, berlin, c);
    if (auto s = dienst->Pruefzyklus(basis::Kontext::Hintergrund()); !s || dienst->Pausiert().first) {
      std::cerr << "Versions-Gate nicht offen\n";
      return 1;
    }
    Messung mSchleife, mEinzeln;
    // Warm: the loop's TLS connection and its pool connection.
    (*cloud)->Zuruecksetzen();
    if (auto n = dienst->HoleUndVerarbeite(basis::Kontext::Hintergrund()); !n || *n != 0) {
      std::cerr << "Fehler: Aufwärmen der Schleife\n";
      return 1;
    }
    const auto einzelnBlock = [&](std::size_t von, std::size_t bis) -> bool {
      auto leihe = store->Pool().Leihen(basis::Kontext::Hintergrund());
      if (!leihe) {
        std::cerr << leihe.error().Text() << "\n";
        return false;
      }
      return einzeln((*leihe)->Roh(), zeilenBasis, von, bis, mEinzeln);
    };
    for (const auto& kom : kommandos)
      if (auto s = (*cloud)->LegeKommandoAb(kommandoJson(kom)); !s) {
        std::cerr << s.error().Text() << "\n";
        return 1;
      }

    int64_t quittiert = 0;
    const auto schleifeBlock = [&]() -> bool {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpuSekunden();
      auto n = dienst->HoleUndVerarbeite(basis::Kontext::Hintergrund());
      mSchleife.wand += seit(t0);
      mSchleife.cpu += cpuSekunden() - c0;
      if (!n) {
        std::cerr << n.error().Text() << "\n";
        return false;
      }
      quittiert += *n;
      return true;
    };
    std::vector<double> paare;  // per pair of blocks: baseline time / loop time
    for (int64_t p = 0; p < polls; ++p) {
      const auto von = static_cast<std::size_t>(p * 100), bis = static_cast<std::size_t>((p + 1) * 100);
      const double s0 = mSchleife.wand, e0 = mEinzeln.wand;
      const bool ok = p % 2 == 0 ? schleifeBlock() && einzelnBlock(von, bis) : einzelnBlock(von, bis) && schleifeBlock();
      if (!ok) return 1;
      paare.push_back((mEinzeln.wand - e0) / (mSchleife.wand - s0));
    }
    if (quittiert != anzahl ||
        kSchleife.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung WHERE command_id LIKE 'basis-%'") !=
            std::to_string(anzahl) ||
        kSchleife.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung") != std::to_string(2 * anzahl)) {
      std::cerr << "Fehler: " << quittiert << " quittiert, erwartet " << anzahl << "\n";
      return 1;
    }
    schleife.push_back(static_cast<double>(anzahl) / mSchleife.wand);
    cpu.push_back(mSchleife.cpu / static_cast<double>(anzahl) * 1e6);
    basis.push_back(static_cast<double>(anzahl) / mEinzeln.wand);
    cpuBasis.push_back(mEinzeln.cpu / static_cast<double>(anzahl) * 1e6);
    // A burst of load on the machine falls on one pair, not on the figure: the median pair.
    std::sort(paare.begin(), paare.end());
    verhaeltnis.push_back(paare[paare.size() / 2]);
    summenVerhaeltnis.push_back(schleife.back() / basis.back());
    dienst.reset();
    (void)(*zustand)->Close();
    store->Close();
    // Where the loop's time goes: the cloud round trips alone, and the inserts through Store alone.
    {
      (*cloud)->Zuruecksetzen();
      for (const auto& kom : kommandos)
        if (auto s = (*cloud)->LegeKommandoAb(kommandoJson(kom)); !s) return 1;
      double tPoll = 0, tAck = 0;
      for (int64_t p = 0; p < polls; ++p) {
        auto t0 = std::chrono::steady_clock::now();
        auto ks = (*client)->PollCommands(basis::Kontext::Hintergrund(), 0, 100);
        tPoll += seit(t0);
        if (!ks) return 1;
        std::vector<model::Ack> acks;
        for (const auto& kom : *ks) acks.push_back({kom.CommandID, "processed", "", "2026-07-03T09:20:00+02:00"});
        t0 = std::chrono::steady_clock::now();
        if (!(*client)->AckCommands(basis::Kontext::Hintergrund(), acks)) return 1;
        tAck += seit(t0);
      }
      db::test::KundenDb k;
      auto nurStore = db::Store::Open(basis::Kontext::Hintergrund(), k.ConnectorDsn());
      if (!nurStore) return 1;
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& z : zeilen)
        if (!nurStore->InsertBestaetigung(basis::Kontext::Hintergrund(), z)) return 1;
      const double tStore = seit(t0);
      nurStore->Close();
      std::printf("  Anteile: Abruf %.1f ms je 100, Quittung %.1f ms je 100, Store-Insert %.1f µs je Zeile\n",
                  tPoll / static_cast<double>(polls) * 1e3, tAck / static_cast<double>(polls) * 1e3,
                  tStore / static_cast<double>(anzahl) * 1e6);
    }
    std::printf("Lauf %lld: Schleife %.0f Kommandos/s (CPU %.1f µs/Kommando), einzeln %.0f Zeilen/s (CPU %.1f µs/Zeile), "
                "Verhältnis %.2f (Median der Blockpaare; aus den Summen %.2f)\n",
                static_cast<long long>(lauf + 1), schleife.back(), cpu.back(), basis.back(), cpuBasis.back(),
                verhaeltnis.back(), summenVerhaeltnis.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("Median: Schleife %.0f Kommandos/s, einzeln %.0f Zeilen/s, Verhältnis %.2f (Spanne der Läufe %.2f–%.2f; "
              "aus den Summen %.2f, Spanne %.2f–%.2f; Ziel >= 0.80, zuvor 0,65 und 0,90 hintereinander gemessen); "
              "CPU der Schleife %.1f µs/Kommando\n",
              median(schleife), median(basis), median(verhaeltnis),
              *std::min_element(verhaeltnis.begin(), verhaeltnis.end()),
              *std::max_element(verhaeltnis.begin(), verhaeltnis.end()), median(summenVerhaeltnis),
              *std::min_element(summenVerhaeltnis.begin(), summenVerhaeltnis.end()),
              *std::max_element(summenVerhaeltnis.begin(), summenVerhaeltnis.end()), median(cpu));
  return 0;
}
