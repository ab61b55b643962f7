// vtro-demo: the demo's two steps that need the connector's own code.
//
//   vtro-demo einrichten --admin-dsn DSN --conf DATEI
//       installs the extension schema and the hardening with the connector's administrative
//       operations, records partner 1 as the own company, gives vtro_connector a new password
//       and writes VTRO_DB_DSN with it into connector.conf (the password is never printed).
//   vtro-demo begleiten --zertifikate DIR --conf DATEI --admin-dsn DSN --connector PROGRAMM
//                       [--dauer SEKUNDEN]
//       starts the test cloud, runs `vtro-connector run --vordergrund`, lets the cloud hand out
//       partner answers of every kind after the first upload, and tells in plain German what
//       arrives where. Ends after --dauer seconds or on Ctrl+C: stops the connector, prints a
//       summary; exit status 1 when the upload or an answer did not arrive.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "basis/fehler.h"
#include "basis/flags.h"
#include "basis/kontext.h"
#include "config/config.h"
#include "config/schreiben.h"
#include "geheim/geheim.h"
#include "contracts/db/skripte.h"
#include "db/einrichter.h"
#include "testcloud/testcloud.h"
#include "timeutil/timeutil.h"

// Sets up a database for the connector, or runs the connector against a test cloud and reports
// what happens on both ends. main picks one of the two steps by the first argument and turns its
// Status into the exit code. einrichten has to have run before begleiten, since the connector logs
// in with the DSN written there. begleiten is a polling loop: it compares what the cloud has
// received and what stands in the staging tables with what it has already reported, and prints the
// difference. The signal handler and that loop share a single flag.
extern char** environ;

namespace {

using namespace vtro;
using basis::Error;
using json = nlohmann::json;

std::atomic<bool> unterbrochen{false};
// Does nothing but set the flag, since little else is allowed in a signal handler. begleiten reads
// it once per pass and does the orderly stop itself.
extern "C" void beiSignal(int) { unterbrochen = true; }

std::string uhrzeit() {
  const auto t = timeutil::Jetzt(*timeutil::Zeitzone());
  // Cuts the time of day out of the RFC 3339 text: 2026-06-30T14:05:09 gives 14:05:09.
  return timeutil::RFC3339(t).substr(11, 8);
}

// std::endl flushes, so each line appears when it happens, even when the output goes into a pipe.
void melde(const std::string& text) { std::cout << "[" << uhrzeit() << "] " << text << std::endl; }

// ---- einrichten ----

basis::Status einrichten(const std::vector<std::string>& args) {
  std::string adminDsn, conf;
  basis::Flags f("vtro-demo einrichten");
  f.Text("admin-dsn", &adminDsn, "DSN", "Verbindung als PostgreSQL-Administrator");
  f.Text("conf", &conf, "DATEI", "connector.conf, in die VTRO_DB_DSN geschrieben wird");
  if (auto s = f.Parse(args, std::cerr); !s) return s;
  if (adminDsn.empty() || conf.empty()) return Error("--admin-dsn und --conf sind nötig");

  // The same context with its two-minute limit goes into each database step below.
  const auto ktx = basis::Kontext::Hintergrund().MitZeitlimit(std::chrono::minutes(2));
  auto e = db::Einrichter::OeffnenAlsAdmin(ktx, adminDsn);
  if (!e) return e.error();
  auto& ein = **e;
  auto fassung = ein.AppFassung(ktx);
  if (!fassung) return fassung.error();
  std::cout << "  Veltrano-Datenbank in Fassung " << *fassung << "\n";
  // From here on the first failing step ends the setup. connector.conf is touched last, after all
  // the steps before it have succeeded.
  if (auto s = ein.SkriptFahren(ktx, contracts::db::VtroExtSql()); !s) return Error::Umhuellen("vtro_ext.sql: ", s.error());
  std::cout << "  Erweiterungsschema vtro_ext eingespielt\n";
  if (auto s = ein.HaertenUndZuweisen(ktx, contracts::db::VtroHardeningSql(), ""); !s)
    return Error::Umhuellen("Härtung: ", s.error());
  std::cout << "  Rechte-Härtung eingespielt (Ereignistrigger hält sie)\n";
  if (auto s = ein.KonfigSetzen(ktx, "owner_tp_key", "1"); !s) return s;
  std::cout << "  eigene Firma: Tauschpartner 1\n";
  // A fresh password on each run: running the setup again replaces the role's password and the DSN
  // in connector.conf together.
  auto kennwort = db::KennwortErzeugen();
  if (!kennwort) return kennwort.error();
  if (auto s = ein.KennwortSetzen(ktx, "vtro_connector", *kennwort); !s) return s;
  ein.Close();

  // The connector's connection: the admin DSN's host, port and database, its own role.
  auto* optionen = PQconninfoParse(adminDsn.c_str(), nullptr);
  if (!optionen) return Error("--admin-dsn nicht lesbar");
  std::string host, port, dbname;
  // The array ends with an entry whose keyword is null. Options the DSN does not mention have a
  // null val, from which no std::string may be built, hence the skip.
  for (auto* o = optionen; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string(o->keyword) == "port") port = o->val;
    if (std::string(o->keyword) == "dbname") dbname = o->val;
  }
  // The values were copied into strings above, so the array can go.
  PQconninfoFree(optionen);
  // The connector connects over TCP on the loopback address, whatever host the admin DSN names;
  // only port and database are taken over.
  host = "127.0.0.1";
  const std::string dsn =
      fmt::format("host={} port={} dbname={} user=vtro_connector password={}", host, port, dbname, *kennwort);
  // Logs in with the new DSN before it is written, so connector.conf receives only a connection
  // that has passed this check.
  if (auto s = db::AlsConnectorGegenpruefen(ktx, dsn); !s) return s;
  std::cout << "  Gegenprobe: vtro_connector meldet sich an und darf die Kerntabellen nicht lesen\n";
  auto notizen = config::Ergaenzen(conf, {{"VTRO_DB_DSN", dsn}});
  if (!notizen) return notizen.error();
  // The DSN contains the password, so it is printed only in its redacted form.
  std::cout << "  " << conf << ": VTRO_DB_DSN geschrieben (" << geheim::DSNRedigiert(dsn) << ")\n";
  return basis::Ok();
}

// ---- begleiten ----

// Partner answers of every kind, made from the first upload's balances.
std::vector<json> antwortenAus(const json& upload) {
  std::vector<json> r;
  // operator[] on a const json does not insert a missing key but requires it to exist, so the
  // upload must carry each field read here without a contains check.
  const auto& salden = upload["salden"];
  json mitBuchung, andere;
  // Picks two rows: the first with bookings, and the first of the others. Given A without
  // bookings, B with and C with, B becomes mitBuchung and A andere; given only B and C, C becomes
  // andere.
  for (const auto& z : salden) {
    if (mitBuchung.is_null() && z.contains("buchungen") && z["buchungen"].is_array() && !z["buchungen"].empty())
      mitBuchung = z;
    else if (andere.is_null())
      andere = z;
  }
  // Without bookings in any row, the first row stands in. With a single row both names mean that
  // row, and with none the list of answers stays empty.
  if (mitBuchung.is_null()) mitBuchung = salden.empty() ? json() : salden[0];
  if (andere.is_null()) andere = mitBuchung;
  if (mitBuchung.is_null()) return r;
  const std::string jetzt = timeutil::RFC3339(timeutil::Jetzt(*timeutil::Zeitzone()));
  const auto zaehler = upload["quelle"]["source_change_counters"];
  // Fields common to the three confirmations. bewegung_key 0 means the whole balance, which is how
  // begleiten prints it; the confirmed answer overwrites it with a booking's key. The change
  // counters are handed back as the upload stated them.
  auto basis = [&](const json& z, const std::string& decision, const std::string& id) {
    return json{{"cloud_confirmation_id", id},
                {"snapshot_id", upload["upload_id"]},
                {"periode", upload["periode"]},
                {"stichtag", upload["stichtag"]},
                {"tp_key", z["partner_tp_key"]},
                {"lt_key", z["lt_key"]},
                {"bewegung_key", 0},
                {"decision", decision},
                {"kommentar", ""},
                {"bestaetigt_von", "disponent@partner.example"},
                {"bestaetigt_um", jetzt},
                {"saldo_richtung", 1},
                {"source_change_counters",
                 {{"bewegungen", zaehler["bewegungen"]}, {"bewegungen_kopf", zaehler["bewegungen_kopf"]}}}};
  };
  auto kommando = [&](const std::string& id, const std::string& typ, json payload) {
    return json{{"command_id", id}, {"type", typ}, {"erzeugt_um", jetzt}, {"payload", std::move(payload)}};
  };
  if (mitBuchung.contains("buchungen") && !mitBuchung["buchungen"].empty()) {
    const auto& b = mitBuchung["buchungen"][0];
    json p = basis(mitBuchung, "confirmed", "demo-bestaetigt-1");
    p["bewegung_key"] = b["bewegung_key"];
    // The booking names its two sides without saying who they are; owner_seite tells which one is
    // the own company, partner 1. For partner 57, owner_seite 1 gives tp1_key 1 and tp2_key 57,
    // any other value the reverse.
    const bool ownerErst = b["owner_seite"] == 1;
    p["soll"] = {{"tp1_lt", b["tp1_lt"]},
                 {"tp1_lt_multi", b["tp1_lt_multi"]},
                 {"tp2_lt", b["tp2_lt"]},
                 {"tp2_lt_multi", b["tp2_lt_multi"]},
                 {"kopf_key", b["kopf_key"]},
                 {"tp1_key", ownerErst ? json(1) : mitBuchung["partner_tp_key"]},
                 {"tp2_key", ownerErst ? mitBuchung["partner_tp_key"] : json(1)},
                 {"zeit", b["zeit"]}};
    p["kommentar"] = "Buchung stimmt";
    r.push_back(kommando("demo-kommando-1", "stage_confirmation", p));
  }
  // Refers to the same row as the confirmed answer but keeps bewegung_key 0, so the correction
  // applies to the balance and not to one booking.
  json korrektur = basis(mitBuchung, "corrected", "demo-korrigiert-1");
  korrektur["korrektur_menge"] = 12;
  korrektur["kommentar"] = "bei uns 12 Paletten mehr";
  r.push_back(kommando("demo-kommando-2", "stage_confirmation", korrektur));
  json bestritten = basis(andere, "disputed", "demo-bestritten-1");
  bestritten["kommentar"] = "Saldo nicht nachvollziehbar";
  r.push_back(kommando("demo-kommando-3", "stage_confirmation", bestritten));
  // A hint has a payload of its own, without decision or counters, and is looked for in
  // vtro_ext.hinweis instead of the confirmation table.
  r.push_back(kommando("demo-kommando-4", "stage_hinweis",
                       {{"cloud_hinweis_id", "demo-hinweis-1"},
                        {"art", "email_unzustellbar"},
                        {"tp_key", andere["partner_tp_key"]},
                        {"lt_key", 0},
                        {"periode", upload["periode"]},
                        {"stichtag", upload["stichtag"]},
                        {"betrifft_email", "buchhaltung@partner.example"},
                        {"text", "Die Saldenmitteilung an buchhaltung@partner.example kam unzustellbar zurück."},
                        {"detail", "550 mailbox unavailable"},
                        {"erkannt_um", jetzt}}));
  return r;
}

// First column of every row of a query (empty on error, with the error reported).
std::vector<std::vector<std::string>> abfrage(PGconn* c, const char* sql) {
  // Returns all columns of each row as text. Any result other than rows gives an empty list
  // without a message, and a NULL arrives as an empty string, just like empty text.
  std::vector<std::vector<std::string>> r;
  PGresult* res = PQexec(c, sql);
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(res); ++i) {
      std::vector<std::string> zeile;
      for (int j = 0; j < PQnfields(res); ++j) zeile.emplace_back(PQgetvalue(res, i, j));
      r.push_back(std::move(zeile));
    }
  }
  PQclear(res);
  return r;
}

// Starts cloud, database connection and connector in that order, polls until time, signal or the
// connector's own end, then stops them and judges the outcome. The cloud's address has to be in
// connector.conf before the connector starts.
basis::Status begleiten(const std::vector<std::string>& args) {
  std::string zert, conf, adminDsn, connector;
  std::int64_t dauer = 0;
  basis::Flags f("vtro-demo begleiten");
  f.Text("zertifikate", &zert, "DIR", "Zertifikate der Test-Cloud (ca, server)");
  f.Text("conf", &conf, "DATEI", "connector.conf, in die VTRO_CLOUD_URL geschrieben wird");
  f.Text("admin-dsn", &adminDsn, "DSN", "Verbindung als Administrator, um die Staging-Tabellen zu zeigen");
  f.Text("connector", &connector, "PROGRAMM", "das vtro-connector-Programm");
  f.Zahl("dauer", &dauer, "SEKUNDEN", "nach dieser Zeit von selbst enden (0: bis Strg+C)");
  if (auto s = f.Parse(args, std::cerr); !s) return s;

  auto cloud = testcloud::TestCloud::Starte(
      {.Tls = true, .CertDatei = zert + "/server.crt", .KeyDatei = zert + "/server.key", .ClientCADatei = zert + "/ca.crt"});
  if (!cloud) return cloud.error();
  if (auto n = config::Ergaenzen(conf, {{"VTRO_CLOUD_URL", (*cloud)->BasisURL()}}); !n) return n.error();
  melde("Test-Cloud hört auf " + (*cloud)->BasisURL() + " (VTRO_CLOUD_URL in connector.conf)");

  PGconn* db = PQconnectdb(adminDsn.c_str());
  if (PQstatus(db) != CONNECTION_OK) {
    // libpq wants PQfinish even for a connection that failed, to free the object.
    PQfinish(db);
    return Error("Demo-Datenbank nicht erreichbar");
  }

  // The connector in the foreground, its own log lines into a file beside the configuration.
  const std::string protokoll = conf.substr(0, conf.rfind('/')) + "/connector-konsole.log";
  std::vector<std::string> argv_s = {connector, "run", "--vordergrund"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard error goes into the file; standard output stays shared with the demo. The file
  // is emptied on each start and created readable for its owner only.
  posix_spawn_file_actions_addopen(&fa, 2, protokoll.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: Ctrl+C reaches the demo, which stops the connector in order.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own process id.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // Unlike posix_spawnp this does not search PATH, so --connector must be a path to the program.
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    PQfinish(db);
    return Error("vtro-connector nicht startbar: " + connector);
  }
  melde("vtro-connector run --vordergrund läuft (PID " + std::to_string(pid) + ")" +
        (dauer > 0 ? fmt::format(", Ende nach {} s", dauer) : std::string(", Ende mit Strg+C")));

  const auto start = std::chrono::steady_clock::now();
  // Each counter is also the index of the first entry not yet reported. This works because the
  // loops expect the lists to keep their order and grow only at the end, hence ORDER BY key in the
  // queries.
  std::size_t uploadsGesehen = 0, acksGesehen = 0, bestGesehen = 0, hinwGesehen = 0;
  bool antwortenGestellt = false, beendetVonSelbst = false;
  int connectorStatus = -1;
  while (!unterbrochen && (dauer <= 0 || std::chrono::steady_clock::now() - start < std::chrono::seconds(dauer))) {
    int st = 0;
    // WNOHANG returns 0 while the connector runs. Once it returns the pid, the process has been
    // reaped and must be neither signalled nor waited for again, which beendetVonSelbst ensures.
    if (waitpid(pid, &st, WNOHANG) == pid) {
      beendetVonSelbst = true;
      // As in a shell, death by a signal is reported as 128 plus its number: signal 9 gives 137.
      connectorStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    const auto uploads = (*cloud)->Uploads();
    for (; uploadsGesehen < uploads.size(); ++uploadsGesehen) {
      // Parsing without exceptions yields a value that is no object when the text is unreadable.
      // Such an upload is skipped here but still counted as seen.
      const json u = json::parse(uploads[uploadsGesehen], nullptr, false);
      if (!u.is_object()) continue;
      std::size_t buchungen = 0, mitUebertrag = 0;
      for (const auto& z : u["salden"]) {
        buchungen += z.contains("buchungen") && z["buchungen"].is_array() ? z["buchungen"].size() : 0;
        if (z.contains("uebertrag")) ++mitUebertrag;
      }
      melde(fmt::format("Upload in der Cloud angekommen: Periode {}, {} Saldo-Zeilen ({} mit Übertrag), {} "
                        "Einzelbuchungen, Content-Hash {}",
                        u["periode"].get<std::string>(), u["salden"].size(), mitUebertrag, buchungen,
                        u["content_hash"].get<std::string>()));
      // Only the first readable upload is answered; later ones are just reported.
      if (!antwortenGestellt) {
        antwortenGestellt = true;
        const auto antworten = antwortenAus(u);
        for (const auto& k : antworten) (void)(*cloud)->LegeKommandoAb(k.dump());
        melde(fmt::format("Die Partner antworten in der Cloud: {} Antworten (bestätigt, korrigiert, bestritten, "
                          "Hinweis auf eine unzustellbare E-Mail)",
                          antworten.size()));
      }
    }
    const auto acks = (*cloud)->Acks();
    for (; acksGesehen < acks.size(); ++acksGesehen) {
      const json a = json::parse(acks[acksGesehen], nullptr, false);
      melde(fmt::format("Quittung an die Cloud: {} → {}{}", a.value("command_id", "?"), a.value("status", "?"),
                        a.contains("fehler") ? " (" + a.value("fehler", "") + ")" : ""));
    }
    // The columns are used by position below: z[3] is bewegung_key, z[4] the quantity, z[5] the
    // comment. coalesce spells out that a missing quantity becomes empty text, which the message
    // then drops.
    const auto best = abfrage(db,
                              "SELECT decision, tp_key, lt_key, bewegung_key, coalesce(korrektur_menge::text, ''), "
                              "kommentar FROM vtro_ext.saldo_bestaetigung ORDER BY key");
    for (; bestGesehen < best.size(); ++bestGesehen) {
      const auto& z = best[bestGesehen];
      melde(fmt::format("Im Staging (vtro_ext.saldo_bestaetigung): {} — Partner {}, Ladungsträger {}{}{}{}", z[0],
                        z[1], z[2], z[3] != "0" ? ", Buchung " + z[3] : ", ganzer Saldo",
                        z[4].empty() ? "" : ", Korrekturmenge " + z[4], z[5].empty() ? "" : ", „" + z[5] + "“"));
    }
    const auto hinw = abfrage(db, "SELECT art, tp_key, text FROM vtro_ext.hinweis ORDER BY key");
    for (; hinwGesehen < hinw.size(); ++hinwGesehen) {
      const auto& z = hinw[hinwGesehen];
      melde(fmt::format("Im Staging (vtro_ext.hinweis): {} zu Partner {} — {}", z[0], z[1], z[2]));
    }
    // Also bounds how late the end of --dauer or a signal is noticed: the loop condition is
    // checked after each pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  if (!beendetVonSelbst) {
    melde("Connector wird beendet (SIGTERM) …");
    // The connector has not been waited for yet, so the pid still belongs to it. The wait that
    // follows has no time limit and lasts as long as the connector takes to shut down.
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    connectorStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Database connection and cloud are closed only after the connector has ended, so it can still
  // reach the cloud while it shuts down.
  PQfinish(db);
  (*cloud)->Stoppe();

  std::cout << "\nZusammenfassung\n"
            << fmt::format("  Uploads in der Cloud:        {}\n", uploadsGesehen)
            << fmt::format("  Quittungen an die Cloud:     {}\n", acksGesehen)
            << fmt::format("  Bestätigungen im Staging:    {}\n", bestGesehen)
            << fmt::format("  Hinweise im Staging:         {}\n", hinwGesehen)
            << fmt::format("  Connector beendet mit:       Status {}\n", connectorStatus);
  // An early end is an error even with status 0, because the connector is meant to run until the
  // demo stops it.
  if (beendetVonSelbst) return Error(fmt::format("der Connector hat sich vorzeitig beendet (Status {}): {}",
                                                 connectorStatus, protokoll));
  if (connectorStatus != 0) return Error(fmt::format("der Connector endete mit Status {}", connectorStatus));
  if (uploadsGesehen == 0) return Error("es ist kein Upload in der Cloud angekommen");
  // After Ctrl+C missing answers are accepted, since the user may have stopped before they
  // arrived; a missing upload is an error either way. At least one confirmation, one hint and one
  // acknowledgement are required.
  if (!unterbrochen && (bestGesehen == 0 || hinwGesehen == 0 || acksGesehen == 0))
    return Error("die Antworten der Partner sind nicht vollständig im Staging angekommen");
  return basis::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  struct sigaction sa {};
  sa.sa_handler = beiSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The usage text is the starting value, so a missing or unknown first word ends as an error with
  // status 1.
  basis::Status s = Error("Aufruf: vtro-demo einrichten|begleiten …");
  if (!args.empty()) {
    const std::string wort = args.front();
    args.erase(args.begin());
    if (wort == "einrichten") s = einrichten(args);
    else if (wort == "begleiten") s = begleiten(args);
  }
  // A request for help comes back as an error from Parse but counts as success.
  if (s || s.error().Ist(basis::ErrHilfe)) return 0;
  // Error texts can quote a connection string, so they pass through the redaction before they are
  // printed.
  std::cerr << "Fehler: " << geheim::Redigiert(s.error().Text()) << "\n";
  return 1;
}
