// vtro-arbeitstag-bench: what a running connector costs the database server during a working
// day. A generated customer database with bookings over four years up to today (300 partners,
// 8 load carriers), one new booking a minute in the running month as the desktop application
// writes it (rows and change counters in one transaction), the test cloud, and the real
// `vtro-connector run --vordergrund` with the default poll interval of 45 s.
//
// Phases: the booking stream alone (the server's own load), the first cycle (from the start
// of the connector to the first delivered upload), then the working day. The server's load is
// the CPU time (user + system) of all its processes — the postmaster, every backend and
// worker, and the backends that have ended meanwhile (reaped, so counted in the postmaster's
// children time) — per wall second, as a share of one core.
//   vtro-arbeitstag-bench --pgdaten DIR [--minuten M] [--ohne-connector-minuten B]
//                         [--buchungen N] [--takt-s S] [--ohne-eingabestand]
//     --ohne-eingabestand   takes the connector's right to the fingerprint function, so that
//                           every counter jump builds in full (the earlier behaviour)
// Needs the VTRO_TEST_PG_* variables of a throwaway cluster (bench-arbeitstag.sh starts one).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "app/dienst.h"
#include "basis/flags.h"
#include "cmd/testwelt.h"

namespace {

using namespace vtro;
using namespace vtro::cmd::test;
using Uhr = std::chrono::steady_clock;

// utime, stime, cutime, cstime of a process, in clock ticks, and its parent.
struct ProzessZeit {
  long ppid = 0, ticks = 0;
};
bool lies(pid_t pid, ProzessZeit& z) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string inhalt((std::istreambuf_iterator<char>(f)), {});
  const auto klammer = inhalt.rfind(')');
  if (klammer == std::string::npos) return false;
  std::istringstream rest(inhalt.substr(klammer + 2));
  std::string feld;
  z = {};
  for (int i = 3; rest >> feld; ++i) {
    if (i == 4) z.ppid = std::stol(feld);
    if (i >= 14 && i <= 17) z.ticks += std::stol(feld);
    if (i == 17) return true;
  }
  return false;
}

// CPU seconds of the server: the postmaster with its reaped children, and its live children.
double serverCpu(pid_t postmaster) {
  long ticks = 0;
  ProzessZeit z;
  if (lies(postmaster, z)) ticks += z.ticks;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == postmaster) continue;
      if (lies(pid, z) && z.ppid == postmaster) ticks += z.ticks;
    }
    closedir(d);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t postmasterVon(const std::string& daten) {
  std::ifstream f(daten + "/postmaster.pid");
  long pid = 0;
  f >> pid;
  return static_cast<pid_t>(pid);
}

// One booking now, as the application writes it: head, two movements, counters.
std::string buchungJetzt(std::int64_t nummer) {
  const std::int64_t zeit = timeutil::EncodeWanduhr(timeutil::Jetzt(*timeutil::Zeitzone()));
  return fmt::format(
      "BEGIN; "
      "WITH k AS (INSERT INTO bewegungen_kopf (key, tp1_key, tp2_key, zeit, belegnr, text) "
      "SELECT COALESCE(max(key), 0) + 1, 1, {0}, {1}, 'AT{2}', 'Arbeitstag' FROM bewegungen_kopf RETURNING key) "
      "INSERT INTO bewegungen (bewegungen_kopf_key, lt_key, tp1_lt, tp1_lt_multi, tp2_lt, tp2_lt_multi) "
      "SELECT k.key, l, {3}, 1, {4}, 1 FROM k, (VALUES (1), (2)) v(l); "
      "UPDATE tablechanges SET value = value + 2 WHERE tablename = 'bewegungen'; "
      "UPDATE tablechanges SET value = value + 1 WHERE tablename = 'bewegungen_kopf'; "
      "COMMIT;",
      2 + nummer % 299, zeit, nummer, nummer % 17, nummer % 13);
}

double anteil(double cpu, double sekunden) { return sekunden > 0 ? 100.0 * cpu / sekunden : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string pgdaten;
  std::int64_t minuten = 10, ohneMinuten = 3, buchungen = 1000000, taktS = 60;
  bool ohneEingabestand = false;
  basis::Flags f("vtro-arbeitstag-bench");
  f.Text("pgdaten", &pgdaten, "ORDNER", "Datenordner des Wegwerf-Clusters (postmaster.pid)");
  f.Zahl("minuten", &minuten, "M", "Dauer des Arbeitstags mit Connector in Minuten");
  f.Zahl("ohne-connector-minuten", &ohneMinuten, "B", "Dauer der Messung ohne Connector in Minuten");
  f.Zahl("buchungen", &buchungen, "N", "Bewegungen über vier Jahre bis heute");
  f.Zahl("takt-s", &taktS, "S", "Sekunden zwischen zwei neuen Buchungen");
  f.Schalter("ohne-eingabestand", &ohneEingabestand, "jeder Zählersprung baut voll (früheres Verhalten)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = f.Parse(args, std::cerr); !s) return s.error().Ist(basis::ErrHilfe) ? 0 : 2;
  if (!testpg::FehlendeUmgebung().empty()) {
    std::fprintf(stderr, "Fehler: %s\n", testpg::FehlendeUmgebung().c_str());
    return 1;
  }
  const pid_t postmaster = postmasterVon(pgdaten);
  if (postmaster <= 0) {
    std::fprintf(stderr, "Fehler: kein postmaster.pid in %s\n", pgdaten.c_str());
    return 1;
  }

  const auto heute = timeutil::TagVon(timeutil::Jetzt(*timeutil::Zeitzone()));
  const std::int64_t bisTag = timeutil::TageSeitEpoche(static_cast<int>(heute.year()),
                                                       static_cast<int>(static_cast<unsigned>(heute.month())),
                                                       static_cast<int>(static_cast<unsigned>(heute.day())));
  const auto t0 = Uhr::now();
  Welt w({.Partner = 300, .Ladungstraeger = 8, .Buchungen = buchungen, .Start = (bisTag - 1461) * 86400,
          .SpanneTage = 1461});
  std::printf("Bestand: %lld Bewegungen über vier Jahre bis heute, 300 Partner, 8 Ladungsträger (%.0f s)\n",
              static_cast<long long>(buchungen), std::chrono::duration<double>(Uhr::now() - t0).count());
  if (ohneEingabestand) {
    const auto fehler = w.k.Super("REVOKE EXECUTE ON FUNCTION vtro_ext.f_eingabestand(numeric) FROM vtro_connector");
    if (!fehler.empty()) {
      std::fprintf(stderr, "Fehler: %s\n", fehler.c_str());
      return 1;
    }
  }
  // A database in use for years has been vacuumed and analysed; a freshly loaded one would
  // measure autovacuum and plans without statistics instead of the connector.
  for (const char* sql : {"VACUUM (ANALYZE)", "CHECKPOINT"}) {
    const auto fehler = w.k.Super(sql);
    if (!fehler.empty()) {
      std::fprintf(stderr, "Fehler: %s: %s\n", sql, fehler.c_str());
      return 1;
    }
  }
  w.umgebung["VTRO_POLL_INTERVAL_S"] = "45";
  w.umgebung["VTRO_COMMAND_WAIT_S"] = "25";

  // The booking stream of the working day, from now until the end.
  std::atomic<bool> ende{false};
  std::atomic<std::int64_t> gebucht{0};
  // The application keeps its connection open; so does the stream.
  PGconn* app = PQconnectdb(w.k.SuperDsn().c_str());
  if (PQstatus(app) != CONNECTION_OK) {
    std::fprintf(stderr, "Fehler: %s", PQerrorMessage(app));
    return 1;
  }
  std::thread bucher([&] {
    auto naechste = Uhr::now();
    for (std::int64_t n = 1; !ende; ++n) {
      PGresult* r = PQexec(app, buchungJetzt(n).c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "Buchung: %s", PQerrorMessage(app));
      PQclear(r);
      ++gebucht;
      naechste += std::chrono::seconds(taktS);
      while (!ende && Uhr::now() < naechste) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto stoppe = [&] {
    ende = true;
    bucher.join();
    PQfinish(app);
  };

  // 1. Without the connector.
  double a = serverCpu(postmaster);
  auto s = Uhr::now();
  std::this_thread::sleep_for(std::chrono::minutes(ohneMinuten));
  const double ohneCpu = serverCpu(postmaster) - a;
  const double ohneSek = std::chrono::duration<double>(Uhr::now() - s).count();

  // 2. The first cycle.
  a = serverCpu(postmaster);
  s = Uhr::now();
  Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
  if (!warteAufZeile(w.log(), "Upload zugestellt", 1, std::chrono::minutes(10))) {
    std::fprintf(stderr, "Fehler: kein Upload zugestellt\n%s", cmd::test::Lies(w.ordner / "err.txt").c_str());
    stoppe();
    return 1;
  }
  const double ersterCpu = serverCpu(postmaster) - a;
  const double ersterSek = std::chrono::duration<double>(Uhr::now() - s).count();

  // 3. The working day.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto zeilenVorher = zeilen(cmd::test::Lies(w.log()));
  const auto bauVorher = mitMsg(zeilenVorher, "Salden werden neu gerechnet").size();
  const auto gebuchtVorher = gebucht.load();
  a = serverCpu(postmaster);
  s = Uhr::now();
  std::this_thread::sleep_for(std::chrono::minutes(minuten));
  const double tagCpu = serverCpu(postmaster) - a;
  const double tagSek = std::chrono::duration<double>(Uhr::now() - s).count();
  const auto zeilenNachher = zeilen(cmd::test::Lies(w.log()));
  const auto baue = mitMsg(zeilenNachher, "Salden werden neu gerechnet").size() - bauVorher;
  const auto eingereiht = mitMsg(zeilenNachher, "Upload eingereiht").size();
  const auto neueBuchungen = gebucht.load() - gebuchtVorher;
  stoppe();
  const int status = p.beende(SIGTERM);

  std::printf("Arbeitstag mit %lld Bewegungen%s:\n", static_cast<long long>(buchungen),
              ohneEingabestand ? " (ohne Eingabestand: jeder Zählersprung baut voll)" : "");
  std::printf("  ohne Connector:   %.2f s Server-CPU in %.0f s = %.3f %% eines Kerns\n", ohneCpu, ohneSek,
              anteil(ohneCpu, ohneSek));
  std::printf("  erster Zyklus:    %.2f s Server-CPU bis zum ersten zugestellten Upload (%.1f s)\n", ersterCpu,
              ersterSek);
  std::printf("  mit Connector:    %.2f s Server-CPU in %.0f s = %.3f %% eines Kerns (Ziel: höchstens %s)\n", tagCpu,
              tagSek, anteil(tagCpu, tagSek), buchungen >= 1000000 ? "2 %" : buchungen >= 200000 ? "0,5 %" : "—");
  std::printf("  Buchungen im Fenster: %lld, volle Neuberechnungen: %zu, Uploads eingereiht insgesamt: %zu, "
              "Ende mit Status %d\n",
              static_cast<long long>(neueBuchungen), baue, eingereiht, status);
  return status == 0 ? 0 : 1;
}
