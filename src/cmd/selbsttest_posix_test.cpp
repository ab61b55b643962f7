// `selftest` as a real process against the test database and the test cloud: the own mode
// (commands processed and acknowledged, the upload proof, its failures) and the locked mode
// beside a running `run --vordergrund` (its verdicts, the rejection read from the engine's own
// log lines, and that it neither fetches, acknowledges nor touches the state file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dienst.h"
#include "cmd/selbsttest.h"
#include "cmd/testwelt.h"
#include "deployment/betreiber.h"
#include "testcloud/testcloud.h"
#include "timeutil/timeutil.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;

// What one finished run left behind. The two output streams are kept apart, so a test can compare
// the report exactly while log lines stay separate.
struct Ergebnis {
  int status;
  std::string aus, err;
  // The last line of standard error (the "Fehler:" line on failure).
  std::string letzteFehlerzeile() const {
    const auto z = zeilen(err);
    return z.empty() ? "" : z.back();
  }
};

// Runs the program to its end with the environment the world holds at this moment, so changes to
// w.umgebung must come before the call. The output files are read after warte has returned and
// copied, since the next call uses the same names.
Ergebnis starte(const Welt& w, const std::vector<std::string>& args, std::chrono::seconds hoechstens = 60s) {
  Prozess p(w.umgebung, args, w.ordner / "err.txt", {}, false, w.ordner / "aus.txt");
  const int st = p.warte(hoechstens);
  return {st, Lies(w.ordner / "aus.txt"), Lies(w.ordner / "err.txt")};
}

// Builds one command for the cloud's queue: a hint if hinweis is set, otherwise a disputed
// confirmation. The inner id comes from the command id, so "k1" gives "h-k1" or "c-k1", and
// distinct commands have distinct payloads.
std::string kommando(const std::string& id, bool hinweis) {
  const std::string jetzt = timeutil::RFC3339(timeutil::Jetzt(*timeutil::Zeitzone()));
  if (hinweis)
    return json{{"command_id", id},
                {"type", "stage_hinweis"},
                {"erzeugt_um", jetzt},
                {"payload",
                 {{"cloud_hinweis_id", "h-" + id},
                  {"art", "email_unzustellbar"},
                  {"tp_key", 2},
                  {"text", "Mitteilung kam zurück"},
                  {"erkannt_um", jetzt}}}}
        .dump();
  return json{{"command_id", id},
              {"type", "stage_confirmation"},
              {"erzeugt_um", jetzt},
              {"payload",
               {{"cloud_confirmation_id", "c-" + id},
                {"tp_key", 3},
                {"lt_key", 1},
                {"bewegung_key", 0},
                {"decision", "disputed"},
                {"bestaetigt_um", jetzt},
                {"saldo_richtung", 1}}}}
      .dump();
}

// Adds up both tables that receive commands, so one confirmation and one hint count as 2. A test
// with several runs on one database has to compare the growth, not the total.
int stagingZeilen(const Welt& w) {
  return std::stoi(w.k.Wert(
      "SELECT (SELECT count(*) FROM vtro_ext.saldo_bestaetigung) + (SELECT count(*) FROM vtro_ext.hinweis)"));
}

// Bookings up to the last completed month, so that the upload has something to carry.
testdaten::Umfang umfangBisHeute() {
  const auto jetzt = timeutil::Jetzt(*timeutil::Zeitzone());
  // Going 60 days back and then to the first of that month puts the start 60 to 90 days before the
  // given date, so a span of 90 days reaches at least that date. Were it 30 June, the start would
  // be 1 May.
  const auto anfang = timeutil::PlusTage(app::LetzterAbgeschlossenerMonat(jetzt), -60);
  return {.Partner = 6, .Ladungstraeger = 2, .Buchungen = 120,
          .Start = timeutil::TageSeitEpoche(static_cast<int>(anfang.year()), static_cast<unsigned>(anfang.month()), 1) *
                   86400,
          .SpanneTage = 90,
          .EigeneGruppe = true};
}

// A world whose protected paths are closed, as after setup: `rechte` has run.
void rechteSchliessen(const Welt& w) {
  // Must run before a self-test that is expected to pass, because a path left open makes the
  // command fail. A failing ASSERT leaves this helper only; the calling test is marked as failed
  // but continues.
  Prozess p(w, {"rechte"}, w.ordner / "rechte.txt");
  ASSERT_EQ(p.warte(), 0) << Lies(w.ordner / "rechte.txt");
}

const std::string kBestanden =
    "Selbsttest bestanden.\n"
    "  Dateirechte:     in Ordnung\n"
    "  Kunden-DB:       gelesen, Härtung geprüft\n"
    "  Versions-Gate:   offen\n"
    "  Cloud:           erreichbar, Zertifikat anerkannt\n";

// Drops the access-rules block, whose paths depend on the world's folder, by cutting after the
// first blank line. Without a blank line the whole text comes back, so a failed comparison shows
// what was printed.
std::string nachRechten(const std::string& aus) {
  const auto pos = aus.find("\n\n");
  return pos == std::string::npos ? aus : aus.substr(pos + 2);
}

// The runs build on each other in one world: the first passing run empties the command queue, the
// second delivers the upload, the third finds nothing new. Reordering them changes the expected
// counts.
TEST(Selbsttest, EigenerModusVerarbeitetKommandosUndWeistDenUploadNach) {
  VTRO_BRAUCHT_PG();
  Welt w(umfangBisHeute());
  rechteSchliessen(w);
  ASSERT_TRUE(w.cloud->LegeKommandoAb(kommando("k1", false)));
  ASSERT_TRUE(w.cloud->LegeKommandoAb(kommando("k2", true)));

  // An argument it does not know changes nothing.
  auto r = starte(w, {"selftest", "jetzt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.letzteFehlerzeile(), "Fehler: unerwartete Angabe \"jetzt\"");
  EXPECT_EQ(r.aus, "");
  EXPECT_EQ(w.cloud->OffeneKommandos().size(), 2u);

  r = starte(w, {"selftest"});
  ASSERT_EQ(r.status, 0) << r.err << r.aus;
  EXPECT_TRUE(r.aus.starts_with("Dateirechte (nur root und der Eigentümer)\n")) << r.aus;
  EXPECT_EQ(r.aus.find("OFFEN"), std::string::npos) << r.aus;
  EXPECT_EQ(nachRechten(r.aus), kBestanden +
                                    "  Kommandos:       2 verarbeitet\n"
                                    "  Salden hochgeladen: nein\n"
                                    "\n"
                                    "Es wurden KEINE Salden übertragen. Der volle Nachweis inklusive Upload: "
                                    "vtro-connector selftest --mit-upload\n");
  EXPECT_EQ(stagingZeilen(w), 2);
  EXPECT_EQ(w.cloud->Acks().size(), 2u);
  EXPECT_TRUE(w.cloud->OffeneKommandos().empty());
  EXPECT_TRUE(w.cloud->Uploads().empty());
  const auto bestanden = mitMsg(zeilen(r.err), "Selbsttest bestanden");
  // Exactly one log line may carry this message, and it is compared as text, so the order of its
  // fields and the number type of kommandos_verarbeitet are part of the expectation.
  ASSERT_EQ(bestanden.size(), 1u) << r.err;
  EXPECT_EQ(bestanden[0], R"({"level":"INFO","msg":"Selbsttest bestanden","dateirechte":"in Ordnung",)"
                          R"("kunden_db":"gelesen","versions_gate":"offen","cloud":"erreichbar, Zertifikat anerkannt",)"
                          R"("kommandos_verarbeitet":2,"salden_hochgeladen":"nein"})");
  // The self-test logs to standard error only, never into the service's log file.
  EXPECT_FALSE(std::filesystem::exists(w.log()));

  // With the upload: delivered once; a second run has nothing new to send.
  r = starte(w, {"selftest", "--mit-upload"});
  ASSERT_EQ(r.status, 0) << r.err << r.aus;
  EXPECT_EQ(nachRechten(r.aus), kBestanden +
                                    "  Kommandos:       0 verarbeitet\n"
                                    "  Salden hochgeladen: ja\n");
  EXPECT_EQ(w.cloud->Uploads().size(), 1u);

  r = starte(w, {"selftest", "--mit-upload"});
  ASSERT_EQ(r.status, 0) << r.err << r.aus;
  // Skipping an unchanged upload is a pass, not a failure: the exit status stays 0, the reason is
  // printed after the dash, and the cloud's count stays at 1.
  EXPECT_EQ(nachRechten(r.aus),
            kBestanden +
                "  Kommandos:       0 verarbeitet\n"
                "  Salden hochgeladen: nein — Inhalt unverändert und der letzte Upload ist jünger als der "
                "Nachschub-Takt\n");
  EXPECT_EQ(w.cloud->Uploads().size(), 1u);
}

// Each case breaks one thing, runs the command, repairs the damage and then demands a passing run.
// The cases share one world, so a repair that leaves something behind would spoil the cases after
// it.
TEST(Selbsttest, EigenerModusScheitertMitSeinemText) {
  VTRO_BRAUCHT_PG();
  Welt w;
  rechteSchliessen(w);
  const std::string ca = w.umgebung.at("VTRO_CA_DATEI");
  struct Fall {
    const char* name;
    std::function<void()> stoeren, heilen;
    std::string fehler;
    bool kommandosZuerst = false;  // queued commands are processed before the failure
  };
  const std::vector<Fall> faelle = {
      {"401 der Cloud",
       [&] {
         w.cloud->Reagiere({.Pfad = "/v1/commands", .Status = 401,
                            .Body = R"({"code":"zertifikat_unbekannt","message":"unbekannt"})"});
       },
       [&] { w.cloud->KeineReaktionenMehr(); },
       "Fehler: Selbsttest: Cloud unter " + w.cloud->BasisURL() +
           " nicht erreichbar oder Zertifikat nicht anerkannt: Cloud-Aufruf fehlgeschlagen (HTTP 401, "
           "zertifikat_unbekannt): unbekannt"},
      {"Härtung verloren",
       [&] {
         // The trigger goes first, since by the error text below it is what keeps the hardening in
         // place. The repair takes back the grant alone and does not restore the trigger; the next
         // run is expected to pass all the same.
         w.k.Super("DROP EVENT TRIGGER vtro_ext_haertung_halten; SET ROLE vtro_test_app; GRANT ALL ON benutzer TO "
                   "PUBLIC; RESET ROLE");
       },
       [&] { w.k.Super("SET ROLE vtro_test_app; REVOKE ALL ON benutzer FROM PUBLIC; RESET ROLE"); },
       "Fehler: Selbsttest: Upload ist angehalten — Rechte-Härtung ist nicht wirksam: Ein SELECT auf die "
       "Kern-Tabelle benutzer war erfolgreich, obwohl er scheitern muss — der Event-Trigger fehlt oder hat sie nicht "
       "gehalten. Upload pausiert, bis sie wieder greift: die Installationsdatei starten und „Härtung prüfen und "
       "erneuern“ wählen."},
      {"saldocalc 2", [&] { w.k.Super("UPDATE system SET value = '2' WHERE key = 'saldocalc'"); },
       [&] { w.k.Super("UPDATE system SET value = '0' WHERE key = 'saldocalc'"); },
       "Fehler: Selbsttest: system.saldocalc hat den unerwarteten Wert \"2\" (erlaubt: \"0\" oder \"1\") — die "
       "Saldo-Richtung wäre geraten. Beim nächsten Neuaufbau bricht der Payload-Bau damit ab, danach lädt der "
       "Connector nichts mehr hoch (Protokoll: „Payload-Bau: …\"); die Bestätigungen betrifft das nicht. Abhilfe: im "
       "Veltrano „Datenbank Einstellungen\" öffnen, das Häkchen „Saldoberechnung: Eingang-Ausgang / "
       "Ausgang-Eingang\" einmal umschalten und wieder zurück, dann OK — erst eine Änderung lässt es speichern, und "
       "dabei schreibt es 0 oder 1."},
      {"ein offener Pfad", [&] { ASSERT_EQ(::chmod(ca.c_str(), 0644), 0); },
       [&] { ASSERT_EQ(::chmod(ca.c_str(), 0600), 0); },
       "Fehler: Selbsttest: 1 Pfad(e) liegen offen — `vtro-connector rechte` schliesst sie", true},
  };
  // Counts up across the cases so that each one queues a fresh id, k1 to k4; a repeated id could
  // be taken for a command already handled.
  int kommandos = 0;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const std::string id = "k" + std::to_string(++kommandos);
    ASSERT_TRUE(w.cloud->LegeKommandoAb(kommando(id, false)));
    // Earlier cases have already left rows behind, so the check uses the growth since this point.
    const int vorher = stagingZeilen(w);
    f.stoeren();
    const auto r = starte(w, {"selftest"});
    // Repairs before anything is checked: the expectations below do not abort, and the passing run
    // at the end of the loop needs the world intact.
    f.heilen();
    EXPECT_EQ(r.status, 1) << r.aus;
    EXPECT_EQ(r.letzteFehlerzeile(), f.fehler) << r.err;
    EXPECT_EQ(r.aus.find("Selbsttest bestanden"), std::string::npos);
    // An open path does not stop the run, so the queued command is stored and leaves the queue
    // although the exit status is 1. The other failures must leave queue and tables as they were.
    if (f.kommandosZuerst) {
      EXPECT_EQ(stagingZeilen(w), vorher + 1);
      EXPECT_TRUE(w.cloud->OffeneKommandos().empty());
      EXPECT_NE(r.aus.find("  OFFEN         " + ca + "\n                CA-Kette der Cloud\n"), std::string::npos)
          << r.aus;
    } else {
      EXPECT_EQ(stagingZeilen(w), vorher);
      EXPECT_EQ(w.cloud->OffeneKommandos(), std::vector<std::string>{id});
    }
    // Whatever is left is fetched by the next passing run.
    const auto gut = starte(w, {"selftest"});
    EXPECT_EQ(gut.status, 0) << gut.err;
    EXPECT_TRUE(w.cloud->OffeneKommandos().empty());
  }

  // Only a state file held by another process leads to the locked mode: a damaged one ends the
  // command with its error, and nothing is fetched.
  auto umgebung = w.umgebung;
  // Works on a copy of the environment, so the world's own state file is not touched by this part.
  umgebung["VTRO_STATE_FILE"] = w.ordner / "kaputt.db";
  std::ofstream(w.ordner / "kaputt.db") << std::string(8192, 'x');
  // With mode 0600 the file is closed to others, which leaves its content as the one thing wrong
  // with it.
  ASSERT_EQ(::chmod((w.ordner / "kaputt.db").c_str(), 0600), 0);
  ASSERT_TRUE(w.cloud->LegeKommandoAb(kommando("k-kaputt", false)));
  Prozess p(umgebung, {"selftest"}, w.ordner / "err.txt", {}, false, w.ordner / "aus.txt");
  EXPECT_EQ(p.warte(), 1);
  const auto fehler = zeilen(Lies(w.ordner / "err.txt"));
  ASSERT_FALSE(fehler.empty());
  EXPECT_TRUE(fehler.back().starts_with("Fehler: Zustandsdatei " + w.ordner / "kaputt.db" + " nicht oeffenbar: "))
      << fehler.back();
  EXPECT_EQ(Lies(w.ordner / "aus.txt").find("Der Dienst läuft"), std::string::npos);
  EXPECT_EQ(w.cloud->OffeneKommandos(), std::vector<std::string>{"k-kaputt"});
}

// ---- beside the running service ----

std::size_t anfragen(const Welt& w) { return w.cloud->Anfragen().size(); }

// Two readings compare equal only if both content and modification time match. The time catches a
// rewrite with the same bytes, the content a change that the time does not show.
struct Dateistand {
  std::string inhalt;
  std::int64_t mtimeNs;
  bool operator==(const Dateistand&) const = default;
};
Dateistand stand(const std::string& pfad) {
  // Zeroed first, so a failing stat gives the time 0 instead of an undefined value.
  struct stat st {};
  ::stat(pfad.c_str(), &st);
  // Joins seconds and nanoseconds into one number: 12 s and 5 ns become 12000000005.
  return {Lies(pfad), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

const std::string kGesperrtKopf =
    "Der Dienst läuft und hält die Zustandsdatei.\n"
    "Upload-Schleife und Kommando-Abruf bleiben deshalb aus —\n"
    "alles Übrige wird geprüft.\n"
    "\n"
    "Datenbank\n"
    "  in Ordnung    Verbindung steht\n";

std::string abschluss(bool mitUpload) {
  return std::string("\n"
                     "Übersprungen (der Dienst hält die Zustandsdatei):\n"
                     "  Prüfzyklus und Outbox — sie leben in der Zustandsdatei\n"
                     "  eigener Kommando-Abruf — den macht gerade der Dienst; ob die Cloud das Zertifikat anerkennt, "
                     "steht oben laut seinem Protokoll\n") +
         (mitUpload ? "  Upload-Nachweis (--mit-upload) — es wurden KEINE Salden übertragen\n" : "") +
         "  Für den vollen Selbsttest zuerst:  vtro-connector dienst anhalten\n\n";
}

// Starts a real service, brings it to rest in a long poll and then runs the self-test twice beside
// it. Request count, state file and acknowledgements have to be the same after each run as before
// it.
TEST(Selbsttest, GesperrterModusNebenDemLaufendenDienst) {
  VTRO_BRAUCHT_PG();
  Welt w(umfangBisHeute());
  // A long poll window: the engine's second fetch stays open while the self-test runs, so every
  // request that arrives meanwhile would be the self-test's.
  w.umgebung["VTRO_COMMAND_WAIT_S"] = "25";
  rechteSchliessen(w);
  Prozess dienst(w, {"run", "--vordergrund"}, w.ordner / "dienst.txt");
  ASSERT_TRUE(warteAufZeile(w.log(), "Upload zugestellt")) << Lies(w.ordner / "dienst.txt") << Lies(w.log());
  // The gate has decided: a command now ends the first fetch at once and is acknowledged.
  ASSERT_TRUE(w.cloud->LegeKommandoAb(kommando("k1", false)));
  ASSERT_TRUE(warteAufZeile(w.log(), "Bestaetigungen verarbeitet")) << Lies(w.log());
  // Upload, first fetch, acknowledgement, and the second fetch that now waits.
  const bool vier = w.cloud->WarteAufAnfragen(4, 20s);
  std::string pfade;
  for (const auto& a : w.cloud->Anfragen()) pfade += a.Methode + " " + a.Pfad + "\n";
  ASSERT_TRUE(vier) << pfade;
  // The fourth request has arrived, but the service may still be finishing work around it. A late
  // write to the state file would look like a change made by the self-test.
  std::this_thread::sleep_for(500ms);

  for (const bool mitUpload : {false, true}) {
    SCOPED_TRACE(mitUpload);
    const std::size_t vorher = anfragen(w);
    const auto zustand = stand(w.stateDatei());
    const auto anfang = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"selftest"};
    if (mitUpload) args.push_back("--mit-upload");
    const auto r = starte(w, args);
    // The limit lies below the 25 s poll window. A run longer than the window would span a new
    // fetch by the service, and the request count would rise without the self-test having sent
    // anything.
    ASSERT_LT(std::chrono::steady_clock::now() - anfang, 18s) << "die Prüfung dauerte länger als das Abruffenster";

    EXPECT_EQ(anfragen(w), vorher) << "der Selbsttest hat selbst abgerufen oder hochgeladen";
    EXPECT_TRUE(stand(w.stateDatei()) == zustand) << "die Zustandsdatei wurde verändert";
    EXPECT_EQ(w.cloud->Acks().size(), 1u);

    const std::string teil = nachRechten(r.aus);
    EXPECT_TRUE(teil.starts_with(kGesperrtKopf)) << r.aus;
    // The elements are spelled out as std::string because one of them is built with plus; mixed
    // with bare literals, the list would have no common type for the loop.
    for (const std::string& zeile :
         {std::string("  in Ordnung    Eigenfirma: Tauschpartner 1\n"),
          std::string("  in Ordnung    Härtung greift — der Kern ist verschlossen\n"),
          std::string("\nZertifikat\n  in Ordnung    gültig bis "),
          "\nWeg zur Cloud\n  in Ordnung    " + w.cloud->BasisURL() + " — ",
          std::string("  in Ordnung    Serverzertifikat gültig bis "),
          std::string("\nAnerkennung durch die Cloud (laut Protokoll des Dienstes)\n"
                      "  in Ordnung    die Cloud hat das Zertifikat des laufenden Dienstes anerkannt (Protokoll, ")}) {
      EXPECT_NE(teil.find(zeile), std::string::npos) << zeile << "\n---\n" << r.aus;
    }
    EXPECT_EQ(teil.find("BEFUND"), std::string::npos) << r.aus;
    // Both runs are free of findings, yet only the plain one exits with 0. With --mit-upload the
    // proof that was asked for could not be given, so the command fails and the closing "Kein
    // Befund." is missing.
    if (!mitUpload) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(teil.ends_with(abschluss(false) + "Kein Befund.\n")) << r.aus;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(teil.ends_with(abschluss(true))) << r.aus;
      EXPECT_EQ(r.letzteFehlerzeile(),
                "Fehler: Upload-Nachweis nicht erbracht: Der Dienst hält die Zustandsdatei, und hochladen darf nur "
                "einer. vtro-connector dienst anhalten, dann selftest --mit-upload, danach vtro-connector dienst starten")
          << r.err;
    }
  }
  EXPECT_EQ(w.cloud->Uploads().size(), 1u);
  EXPECT_EQ(dienst.beende(SIGTERM), 0);
}

TEST(Selbsttest, GesperrterModusLiestDieAbweisungAusDemProtokollDesDienstes) {
  VTRO_BRAUCHT_PG();
  Welt w;
  rechteSchliessen(w);
  // The cloud refuses the client certificate on every fetch for a while.
  for (int i = 0; i < 30; ++i)
    w.cloud->Reagiere({.Pfad = "/v1/commands", .Status = 401, .Body = R"({"code":"zertifikat","message":"gesperrt"})"});
  Prozess dienst(w, {"run", "--vordergrund"}, w.ordner / "dienst.txt");
  ASSERT_TRUE(warteAufZeile(w.log(), "Kommando-Abruf gescheitert")) << Lies(w.ordner / "dienst.txt");

  const auto r = starte(w, {"selftest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.letzteFehlerzeile(), "Fehler: 1 Befund(e) — siehe oben") << r.err;
  const std::string abschnitt =
      "\nAnerkennung durch die Cloud (laut Protokoll des Dienstes)\n"
      "  BEFUND        die Cloud weist das Zertifikat des laufenden Dienstes zurück (Protokoll, ";
  const auto pos = r.aus.find(abschnitt);
  ASSERT_NE(pos, std::string::npos) << r.aus;
  // "DD.MM.YYYY HH:MM:SS): <the engine's error text> — …"
  const std::string rest = r.aus.substr(pos + abschnitt.size() + 19);
  // The 19 skipped characters are the date of 10, a blank and the time of 8. If no line break
  // followed, npos + 1 would wrap to 0 and give an empty string, which fails the comparison.
  EXPECT_EQ(rest.substr(0, rest.find('\n') + 1),
            "): Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): gesperrt — der Connector kann so weder hochladen "
            "noch Bestätigungen abholen. Bitte kurze Mail an " +
                std::string(deployment::SupportEmail()) + "\n");
  EXPECT_EQ(dienst.beende(SIGTERM), 0);
}

// The running service with a client certificate from a CA the cloud does not know.
std::unique_ptr<Prozess> mitFremdemZertifikat(Welt& w) {
  // Both paths are set before rechteSchliessen and before the service starts, since each process
  // gets the environment as it is then.
  w.umgebung["VTRO_CERT_DATEI"] = w.ordner / "certs/fremd-client.crt";
  w.umgebung["VTRO_KEY_DATEI"] = w.ordner / "certs/fremd-client.key";
  rechteSchliessen(w);
  return std::make_unique<Prozess>(w, std::vector<std::string>{"run", "--vordergrund"}, w.ordner / "dienst.txt");
}

// Accepts two verdicts, because the log may hold either kind of failure, but neither is a
// recognition of the certificate.
TEST(Selbsttest, GesperrterModusNenntEineAbweisungImHandshakeNieAnerkannt) {
  VTRO_BRAUCHT_PG();
  Welt w;
  // A client certificate from a CA the cloud does not know: refused in the TLS handshake. With
  // TLS 1.3 the service mostly sees only its request fail on the closed connection, sometimes
  // the alert itself: the self-test then reports the refusal, otherwise the failed fetch.
  auto dienst = mitFremdemZertifikat(w);
  ASSERT_TRUE(warteAufZeile(w.log(), "Kommando-Abruf gescheitert")) << Lies(w.ordner / "dienst.txt");

  const auto r = starte(w, {"selftest"});
  // Shows that the refusal did take place in the cloud; otherwise a fetch failing for another
  // reason could satisfy the checks below.
  EXPECT_GT(w.cloud->AbgelehnteClients(), 0);
  const std::string abschnitt = "\nAnerkennung durch die Cloud (laut Protokoll des Dienstes)\n";
  const auto pos = r.aus.find(abschnitt);
  ASSERT_NE(pos, std::string::npos) << r.aus;
  const std::string zeile = r.aus.substr(pos + abschnitt.size(), r.aus.find('\n', pos + abschnitt.size()) - pos);
  const bool befund = zeile.starts_with("  BEFUND        die Cloud weist das Zertifikat des laufenden Dienstes zurück");
  EXPECT_TRUE(befund ||
              zeile.starts_with("  Hinweis       der letzte Kommando-Abruf des Dienstes scheiterte (Protokoll, "))
      << zeile;
  // The exit status has to follow the verdict: a finding fails the command, a mere hint lets it
  // pass.
  EXPECT_EQ(r.status, befund ? 1 : 0) << r.err;
  EXPECT_EQ(dienst->beende(SIGTERM), 0);
}

// A cloud that speaks TLS 1.2 refuses the certificate within the handshake, where the service
// sees the alert: the self-test names the refusal from the service's own log lines.
TEST(Selbsttest, GesperrterModusNenntDieAbweisungAusDemProtokoll) {
  VTRO_BRAUCHT_PG();
  Welt w;
  const std::string certs = w.ordner / "certs";
  w.cloud->Stoppe();
  auto cloud = testcloud::TestCloud::Starte({.Tls = true,
                                             .CertDatei = certs + "/server.crt",
                                             .KeyDatei = certs + "/server.key",
                                             .ClientCADatei = certs + "/ca.crt",
                                             .HoechstensTls12 = true});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  w.cloud = std::move(*cloud);
  // The new cloud has its own address, and the service gets it through the environment, so this
  // has to precede its start.
  w.umgebung["VTRO_CLOUD_URL"] = w.cloud->BasisURL();
  auto dienst = mitFremdemZertifikat(w);
  ASSERT_TRUE(warteAufZeile(w.log(), "Kommando-Abruf gescheitert")) << Lies(w.ordner / "dienst.txt");

  const auto r = starte(w, {"selftest"});
  EXPECT_GT(w.cloud->AbgelehnteClients(), 0);
  EXPECT_NE(r.aus.find("\nAnerkennung durch die Cloud (laut Protokoll des Dienstes)\n  BEFUND        die Cloud weist "
                       "das Zertifikat des laufenden Dienstes zurück"),
            std::string::npos)
      << r.aus;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(dienst->beende(SIGTERM), 0);
}

// ---- the access rules block ----

// rechteBlock in a child process running as `uid` (same for the group); its output.
std::string rechteAls(uid_t uid, const std::vector<Ziel>& ziele, int& offen) {
  // Changing the user cannot be taken back by a process that gives up root, so it happens in a
  // child. The text returns through the pipe, the number of open paths as the child's exit status.
  int rohr[2];
  if (::pipe(rohr) != 0) return "pipe";
  const pid_t kind = ::fork();
  if (kind == 0) {
    ::close(rohr[0]);
    // The group comes first: after setuid the process no longer has the right to change it.
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    std::ostringstream aus;
    const int n = rechteBlock(ziele, aus);
    const std::string text = aus.str();
    // The codes 100 and 101 mark a failure of the helper itself and stay clear of the small counts
    // expected here. _exit skips the exit handlers and buffers the child inherited from the test
    // program.
    if (::write(rohr[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(101);
    ::_exit(n);
  }
  ::close(rohr[1]);
  std::string text;
  char puffer[4096];
  // Reads until the write end is closed on both sides, which is why the parent closes its copy
  // first; otherwise the loop would wait forever. Reading comes before waitpid, since a child with
  // more text than the pipe holds would block in write and never exit.
  for (ssize_t n; (n = ::read(rohr[0], puffer, sizeof puffer)) > 0;) text.append(puffer, static_cast<std::size_t>(n));
  ::close(rohr[0]);
  int st = 0;
  ::waitpid(kind, &st, 0);
  // A child ended by a signal has no exit status; -1 then matches no expected count.
  offen = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return text;
}

// Five targets, one per situation: closed within a closed folder, open to others, closed, a
// symbolic link, and missing. The same list is checked as root and as an ordinary user.
TEST(SelbsttestRechte, OffenGeschlossenFehlendUndNichtPruefbar) {
  if (::geteuid() != 0) GTEST_SKIP() << "braucht root (Eigentümer und Benutzerwechsel)";
  app::test::Ordner o;
  ASSERT_EQ(::chmod(o.Pfad().c_str(), 0711), 0);  // others may pass, not list
  std::filesystem::create_directory(o / "zu");
  std::ofstream(o / "zu/key") << "x";
  std::ofstream(o / "offen.crt") << "x";
  std::ofstream(o / "dicht.crt") << "x";
  ASSERT_EQ(::chmod((o / "zu").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((o / "zu/key").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((o / "offen.crt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((o / "dicht.crt").c_str(), 0600), 0);
  // The link points to a closed file, so if it is reported as open, the link itself is the reason.
  std::filesystem::create_symlink(o / "dicht.crt", o / "verweis.crt");
  const std::vector<Ziel> ziele = {{o / "zu/key", 0600, "privater Schlüssel"},
                                   {o / "offen.crt", 0600, "Client-Zertifikat"},
                                   {o / "dicht.crt", 0600, "CA-Kette"},
                                   {o / "verweis.crt", 0600, "Zustandsdatei"},
                                   {o / "fehlt", 0600, "Konfigurationsdatei"}};

  int offen = 0;
  std::string aus = rechteAls(0, ziele, offen);
  // offen.crt and verweis.crt make 2; the missing path is listed as skipped and does not count.
  EXPECT_EQ(offen, 2) << aus;
  EXPECT_TRUE(aus.starts_with("Dateirechte (nur root und der Eigentümer)\n"
                              "  in Ordnung    " + o / "zu/key" + "\n"
                              "  OFFEN         " + o / "offen.crt" + "\n"
                              "                Client-Zertifikat\n"
                              "                " + o / "offen.crt" + " ist fuer "))
      << aus;
  EXPECT_NE(aus.find("  in Ordnung    " + o / "dicht.crt" + "\n"
                     "  OFFEN         " + o / "verweis.crt" + "\n"
                     "                Zustandsdatei\n"
                     "                " + o / "verweis.crt" + " ist ein symbolischer Link"),
            std::string::npos)
      << aus;
  EXPECT_TRUE(aus.ends_with("  übersprungen  " + o / "fehlt" + " — existiert noch nicht\n\n")) << aus;

  // Without root a path this user may not even look at is neither open nor closed.
  aus = rechteAls(65534, ziele, offen);
  // The count stays at 2 because zu/key turns from closed into skipped, not into open.
  EXPECT_EQ(offen, 2) << aus;
  EXPECT_NE(aus.find("  übersprungen  " + o / "zu/key" + " — nicht prüfbar: "), std::string::npos) << aus;
  EXPECT_NE(aus.find("  OFFEN         " + o / "offen.crt" + "\n"), std::string::npos) << aus;
}

}  // namespace
}  // namespace vtro::cmd
