// The setup run against the real server with the test core schema; the functions that touch
// this machine (program, service, plug-in folder, request) are stand-ins.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "config/config.h"
#include "db/testhilfe.h"
#include "einrichtung/lauf.h"
#include "einrichtung/sperre.h"
#include "einrichtung/testordner.h"
#include "einrichtung/texte.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"

namespace vtro::einrichtung {
namespace {

using basis::Kontext;
using db::test::KundenDb;
using db::test::Stand;

// An administrator of its own with a password full of characters that need encoding, so the
// run's connection string is proven against the real client library.
constexpr const char* kAdmin = "vtro_test_lauf_admin";
// Written for use between single quotes in SQL: the doubled quote in e''f is read by the server as
// one, which gives exactly kAdminKennwort. Change both constants together, or the administrator
// can no longer log in.
constexpr const char* kAdminKennwortSql = "a@b:c/d% e''f\"g?#";
constexpr const char* kAdminKennwort = "a@b:c/d% e'f\"g?#";

using test::PrivaterOrdner;

// Flattens the report to one string per message, for example "[1/8] schema ! übersprungen —
// bereits erledigt", so a whole run compares as a list. In the expected texts the sign is + for
// success, ! for a hint and x for a failed step.
std::vector<std::string> zeilen(const Bericht& b) {
  std::vector<std::string> z;
  for (const auto& m : b.Zeilen)
    z.push_back(fmt::format("[{}/{}] {} {} {}", m.Nummer, m.Von, m.Schritt, Zeichen(m.Gewicht), m.Text));
  return z;
}

class Lauf : public ::testing::Test {
 protected:
  // The server check comes first, so k_ stays null when a test ends there; TearDown relies on
  // that.
  void SetUp() override {
    VTRO_BRAUCHT_PG();
    k_ = std::make_unique<KundenDb>(Stand::Kern);
    // Roles belong to the whole server and not to one database, so a leftover of an aborted test
    // would make CREATE ROLE fail without the drop. For the same reason the password of
    // vtro_connector is cleared next: one left by an earlier test would look like a foreign setup
    // and stop the run.
    pruefe(k_->Super(fmt::format("DROP ROLE IF EXISTS {0}; CREATE ROLE {0} SUPERUSER LOGIN PASSWORD '{1}'", kAdmin,
                                 kAdminKennwortSql)));
    // No connector set up anywhere yet.
    pruefe(k_->Super(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
        "ALTER ROLE vtro_connector PASSWORD NULL; END IF; END $$"));
    std::filesystem::create_directory(ordner_.Pfad() + "/plugin");
    // The spelling differs in case from the VtroImport.vtroplug.dll that step 7 reports, so the
    // step has to find the file regardless of case.
    std::ofstream(ordner_.Pfad() + "/plugin/vtroimport.VTROPLUG.dll") << "alt";
  }
  void TearDown() override {
    // Runs even when SetUp stopped early, hence the test for k_. The returned error text is
    // ignored here, since the next SetUp drops the role again.
    if (k_) k_->Super(fmt::format("DROP ROLE IF EXISTS {}", kAdmin));
  }
  // The database helpers return an error text, empty on success. Throwing turns a failed
  // preparation into a failed test instead of letting it go on with a half-prepared server.
  static void pruefe(const std::string& fehler) {
    if (!fehler.empty()) throw std::runtime_error(fehler);
  }

  // The configuration file's folder also decides where the mark lies, so both end up in the
  // private test folder.
  std::string konfig() const { return ordner_.Pfad() + "/connector.conf"; }
  std::string programm() const { return ordner_.Pfad() + "/bin/vtro-connector"; }
  std::string antrag() const { return ordner_.Pfad() + "/vtro-connector.csr"; }

  // A complete plan that should run through. Each of the four functions counts its call in
  // aufrufe_, which lets a rerun prove that none was called.
  Vorhaben plan() {
    Vorhaben v;
    v.Host = "127.0.0.1";
    v.Port = plattform::System().Umgebung("VTRO_TEST_PG_PORT");
    v.AdminBenutzer = kAdmin;
    v.AdminKennwort = kAdminKennwort;
    v.Datenbank = k_->Name();
    v.AppRolle = db::test::kAppRolle;
    // The company has no e-mail address on purpose, which is why step 4 reports a second line with
    // a warning. The key 4711 is looked up later in vtro_ext.config.
    v.Eigenfirma = db::Partner{4711, "EIGEN", "Eigene Firma GmbH", ""};
    // The trailing slash is deliberate: the run has to store the address without it.
    v.CloudURL = "https://cloud.example:8443/";
    v.KonfigPfad = konfig();
    v.ProgrammAblegen = [this]() -> basis::Ergebnis<Selbstablage> {
      ++aufrufe_;
      // Only the path is handed back, nothing is placed on disk. The service step must then
      // receive this same path.
      return Selbstablage{programm(), true, false, "/woanders/vtro-connector"};
    };
    // Records each path, so a test sees both which program was registered and how often.
    v.DienstAnlegen = [this](const std::string& pfad) -> basis::Status {
      ++aufrufe_;
      dienstPfade_.push_back(pfad);
      return basis::Ok();
    };
    v.PluginOrdner = [this] {
      ++aufrufe_;
      return ordner_.Pfad() + "/plugin";
    };
    v.CSRErzeugen = [this]() -> basis::Ergebnis<std::pair<std::string, std::string>> {
      ++aufrufe_;
      // The first value must come back as the report's Abdruck, the second as its CSRPfad. The
      // request file itself is not created.
      return std::pair{std::string("0123456789abcdef"), antrag()};
    };
    return v;
  }

  // Runs the setup and compares the callback's messages with the report. Some tests pass the same
  // report twice, so the comparison also demands that a run starts with empty Zeilen and does not
  // append to the earlier ones.
  basis::Status ausfuehren(const Vorhaben& v, Bericht& b) {
    gemeldet_.clear();
    auto s = Ausfuehren(Kontext::Hintergrund(), "9.9.9", [this](const Meldung& m) { gemeldet_.push_back(m); }, v, b);
    EXPECT_EQ(gemeldet_, b.Zeilen);  // the callback sees every line, in order
    return s;
  }

  // Ten lines for eight steps, because eigenfirma and plugin report two each. Other tests pick
  // lines by position: index 2 is the password line, and the first five lines are steps 1 to 4. A
  // new line in between shifts those positions.
  std::vector<std::string> ersterLauf() {
    return {
        "[1/8] schema + vtro_ext 1.4.0 eingespielt, Gegenprobe stimmt",
        "[2/8] haertung + Härtung eingespielt, Rechte zugewiesen, Kern verschlossen",
        "[3/8] kennwort + Zugang erzeugt (160 Bit, zufällig) und in " + konfig() + " gesichert",
        "[4/8] eigenfirma + Eigenfirma: EIGEN (Eigene Firma GmbH)",
        "[4/8] eigenfirma ! Diese Firma hat keine E-Mail-Adresse hinterlegt — Rückfragen Ihrer Tauschpartner laufen "
        "ins Leere. Im Veltrano nachtragen.",
        "[5/8] programm + Programm liegt unter " + programm(),
        "[6/8] dienst + Dienst eingetragen, Start automatisch (verzögert) — noch nicht gestartet, ohne Zertifikat "
        "schriebe er nur Fehler",
        "[7/8] plugin ! Im PlugIn-Ordner liegt noch die alte VtroImport.vtroplug.dll.",
        "[7/8] plugin ! Veltrano 3.3.7 braucht und lädt sie nicht.",
        "[8/8] csr + Antrag erzeugt: " + antrag(),
    };
  }

  PrivaterOrdner ordner_;
  // A pointer, because the database may only be created after SetUp's server check.
  std::unique_ptr<KundenDb> k_;
  // Counts calls of the plan's own functions; functions a test puts in their place are not
  // counted.
  int aufrufe_ = 0;
  std::vector<std::string> dienstPfade_;
  std::vector<Meldung> gemeldet_;
};

TEST_F(Lauf, GanzerLaufUndWiederholung) {
  Bericht b;
  auto s = ausfuehren(plan(), b);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(zeilen(b), ersterLauf());
  EXPECT_EQ(b.Abdruck, "0123456789abcdef");
  EXPECT_EQ(b.CSRPfad, antrag());
  // Exactly one registration, with the path that step 5 returned and not a path worked out anew.
  EXPECT_EQ(dienstPfade_, std::vector<std::string>{programm()});

  // The mark holds all eight steps for the run's target, and the report carries it.
  auto m = MarkeLaden(MarkePfad(konfig()));
  // MarkeLaden also succeeds when there is no file and then gives an empty mark, so the empty
  // Fehlend below is the real proof that the steps were written down.
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Fehlend().empty());
  EXPECT_EQ(m->Fassung, "9.9.9");
  EXPECT_EQ(m->Host, "127.0.0.1");
  EXPECT_EQ(m->Datenbank, k_->Name());
  EXPECT_EQ(b.Marke, *m);

  // The configuration file carries a connection that logs in as the connector, and the cloud
  // address without its trailing slash.
  auto q = config::QuelleAus(konfig());
  ASSERT_FALSE(q.fehler);
  const std::string dsn = q.quelle.Wert("VTRO_DB_DSN").wert;
  // rfind with start 0 can match only at the beginning, so a result of 0 means "starts with".
  EXPECT_EQ(dsn.rfind("postgres://vtro_connector:", 0), 0u);
  // An empty result means the statement worked. The pair shows both sides of the hardening: the
  // connector can read the view in vtro_ext but is refused on the core table benutzer.
  EXPECT_EQ(testpg::Ausfuehren(dsn, "SELECT count(*) FROM vtro_ext.v_systeminfo"), "");
  EXPECT_NE(testpg::Ausfuehren(dsn, "SELECT count(*) FROM benutzer"), "");
  EXPECT_EQ(q.quelle.Wert("VTRO_CLOUD_URL").wert, "https://cloud.example:8443");
  EXPECT_EQ(k_->Wert("SELECT value FROM vtro_ext.config WHERE key = 'owner_tp_key'"), "4711");
  // The administrator's password is nowhere in the files of the setup.
  for (const auto& datei : std::filesystem::directory_iterator(ordner_.Pfad())) {
    // The plugin folder is skipped and not searched; the files the run writes lie directly beside
    // the configuration.
    if (!datei.is_regular_file()) continue;
    std::ifstream in(datei.path());
    const std::string inhalt((std::istreambuf_iterator<char>(in)), {});
    // The password is searched for in two forms: with @ encoded as %40, as it stands in a
    // connection URL, and then in plain text.
    EXPECT_EQ(inhalt.find("a%40b"), std::string::npos) << datei.path();
    EXPECT_EQ(inhalt.find(kAdminKennwort), std::string::npos) << datei.path();
  }

  // Again: eight skips, nothing called, the password unchanged.
  aufrufe_ = 0;
  Bericht zweiter;
  // Same plan and same configuration path, so this run finds the mark of the first one.
  s = ausfuehren(plan(), zweiter);
  ASSERT_TRUE(s) << s.error().Text();
  // Eight lines instead of ten: a skipped step reports once, even the two that otherwise add a
  // warning.
  ASSERT_EQ(zweiter.Zeilen.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(zweiter.Zeilen[i].Nummer, i + 1);
    EXPECT_EQ(zweiter.Zeilen[i].Schritt, Schritte[i]);
    EXPECT_EQ(zweiter.Zeilen[i].Gewicht, GewichtHinweis);
    EXPECT_EQ(zweiter.Zeilen[i].Text, "übersprungen — bereits erledigt");
  }
  EXPECT_EQ(aufrufe_, 0);
  EXPECT_TRUE(zweiter.Abdruck.empty());
  // The connection string also holds the password, so an equal value proves that none was newly
  // generated.
  EXPECT_EQ(config::QuelleAus(konfig()).quelle.Wert("VTRO_DB_DSN").wert, dsn);
}

// A plan without its optional functions, and with a service that cannot be registered, still
// succeeds. Such steps give a hint with their reason and count as done.
TEST_F(Lauf, OhneFunktionenUndMitScheiterndemDienst) {
  Vorhaben v = plan();
  v.ProgrammAblegen = nullptr;
  v.PluginOrdner = nullptr;
  v.CSRErzeugen = nullptr;
  // An error from this function does not end the run, unlike one from CSRErzeugen; the text goes
  // into the service step's line.
  v.DienstAnlegen = [](const std::string& pfad) -> basis::Status {
    return basis::Error("Zugriff verweigert für " + pfad);
  };
  // With an address the extra warning of step 4 goes away.
  v.Eigenfirma.Email = "info@eigen.example";
  // An old file with a line the merge drops; its note must not show the old password.
  std::ofstream(konfig()) << "=postgres://alt:altgeheim@db/veltrano\nVTRO_LOG_LEVEL=debug\n";
  Bericht b;
  auto s = ausfuehren(v, b);
  ASSERT_TRUE(s) << s.error().Text();
  auto z = zeilen(b);
  // The ten lines of a first run, less the e-mail warning and one of the two plugin lines, plus
  // the note about the dropped configuration line: 10 - 2 + 1 = 9.
  ASSERT_EQ(z.size(), 9u);
  EXPECT_EQ(z[2], "[3/8] kennwort ! aus der Konfiguration entfernt: Zeile 1 ohne Namen — wird nicht ausgewertet");
  // The note comes before the password line, which moves from index 2 to 3 but keeps its wording.
  EXPECT_EQ(z[3], ersterLauf()[2]);
  // The merge drops the unusable line and keeps the user's other settings.
  EXPECT_EQ(config::QuelleAus(konfig()).quelle.Wert("VTRO_LOG_LEVEL").wert, "debug");
  // Without the note the positions match the steps again, so index 4 is step 5.
  z.erase(z.begin() + 2);
  // Without a path from this run the service gets the program's fixed place, never an empty path.
  const std::string fest = ProgrammPfad();
  // What step 6 says depends on whether ProgrammPfad knows a place on this system: with one, the
  // failing function is called with it; with an empty one, the line says that no program path is
  // known.
  EXPECT_EQ(std::vector<std::string>(z.begin() + 4, z.end()),
            (std::vector<std::string>{
                "[5/8] programm ! übersprungen (kein Ablageort gesetzt)",
                "[6/8] dienst ! Dienst: " + std::string(fest.empty() ? "kein Programmpfad bekannt"
                                                                      : "Zugriff verweigert für " + fest) +
                    " — kein Dienst eingetragen. Nachholen, sobald der Dienstverwalter erreichbar ist: vtro-connector "
                    "dienst einrichten",
                "[7/8] plugin ! übersprungen (nur unter Windows)",
                "[8/8] csr ! übersprungen (kein Antrag angefordert)",
            }));
  EXPECT_TRUE(b.Abdruck.empty());
  EXPECT_TRUE(b.CSRPfad.empty());
  // The failed registration counts as done: a rerun does not try again and asks for nothing.
  auto m = MarkeLaden(MarkePfad(konfig()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Fehlend(), std::vector<Schritt>{});
  // The function is swapped for one that would succeed, so a second attempt would show in this
  // flag.
  bool gerufen = false;
  v.DienstAnlegen = [&gerufen](const std::string&) {
    gerufen = true;
    return basis::Ok();
  };
  s = ausfuehren(v, b);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(gerufen);
  // Every step is skipped with one line, so index 5 is step 6.
  EXPECT_EQ(zeilen(b)[5], "[6/8] dienst ! übersprungen — bereits erledigt");
}

// A connector role with a password but without a mark on this machine belongs to another setup.
// The run must stop before its first write, so the test looks for traces in the report, on disk
// and in the database.
TEST_F(Lauf, FremderConnectorHaeltVorJedemSchreibenAn) {
  // Whether the role exists depends on the tests that ran before on this server, hence the
  // conditional creation.
  pruefe(k_->Super(
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
      "CREATE ROLE vtro_connector LOGIN; END IF; END $$"));
  pruefe(k_->Super("ALTER ROLE vtro_connector PASSWORD 'von-woanders'"));
  Bericht b;
  auto s = ausfuehren(plan(), b);
  ASSERT_FALSE(s);
  // The error has to be recognisable as a deliberate stop and not as an ordinary failure.
  EXPECT_TRUE(Angehalten(s.error()));
  EXPECT_TRUE(b.Zeilen.empty());
  EXPECT_FALSE(std::filesystem::exists(MarkePfad(konfig())));
  EXPECT_FALSE(std::filesystem::exists(konfig()));
  // The fixture's database starts with the core schema alone, so vtro_ext could only come from
  // this run.
  EXPECT_EQ(k_->Wert("SELECT count(*) FROM pg_namespace WHERE nspname = 'vtro_ext'"), "0");
}

// The mark names another server. The four database steps must therefore run again, while the four
// steps about this machine remain done.
TEST_F(Lauf, MarkeEinesAnderenZielsZaehltFuerDieDatenbankNicht) {
  Marke alt;
  alt.Host = "anderer-server";
  alt.Port = "5432";
  alt.Datenbank = k_->Name();
  // All eight steps are recorded, so only the differing target can cause a step to run again.
  alt.Erledigt = std::vector<Schritt>(Schritte.begin(), Schritte.end());
  ASSERT_TRUE(alt.Schreiben(MarkePfad(konfig())));

  Bericht b;
  auto s = ausfuehren(plan(), b);
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::string> erwartet = ersterLauf();
  // Cuts the expected list after the two eigenfirma lines, that is after step 4; the skip lines of
  // steps 5 to 8 follow. Their number comes from the position in Schritte: programm has index 4
  // and becomes 5.
  erwartet.resize(5);
  for (std::string_view schritt : {"programm", "dienst", "plugin", "csr"})
    erwartet.push_back(fmt::format("[{}/8] {} ! übersprungen — bereits erledigt",
                                   std::find(Schritte.begin(), Schritte.end(), schritt) - Schritte.begin() + 1,
                                   schritt));
  EXPECT_EQ(zeilen(b), erwartet);
  auto m = MarkeLaden(MarkePfad(konfig()));
  ASSERT_TRUE(m);
  // The run writes its own target into the mark in place of the old one.
  EXPECT_EQ(m->Host, "127.0.0.1");
  EXPECT_TRUE(m->Fehlend().empty());
}

// Here the last step fails. The run ends with that step's error, and the step stays open for the
// next run.
TEST_F(Lauf, ScheiternderSchrittBeendetDenLaufUndBleibtOffen) {
  Vorhaben v = plan();
  v.CSRErzeugen = []() -> basis::Ergebnis<std::pair<std::string, std::string>> {
    return basis::Error("Schlüssel nicht erzeugbar");
  };
  Bericht b;
  auto s = ausfuehren(v, b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Schlüssel nicht erzeugbar");
  EXPECT_EQ(zeilen(b).back(), "[8/8] csr x Schlüssel nicht erzeugbar");
  // The seven steps before it were written down as they finished, so a rerun has just csr to do.
  EXPECT_EQ(MarkeLaden(MarkePfad(konfig()))->Fehlend(), std::vector<Schritt>{"csr"});
  // The report carries the same mark as the file, also after a failure.
  EXPECT_EQ(b.Marke, *MarkeLaden(MarkePfad(konfig())));
}


// A stop between setting the password and recording the step: here the configuration file
// cannot be written (a folder stands in its place), so the step fails after the password is set.
TEST_F(Lauf, AbbruchNachDemKennwortSperrtDiesenRechnerNichtAus) {
  // A folder at the path of the configuration file makes the write fail without any change of
  // rights.
  std::filesystem::create_directory(konfig());
  Bericht b;
  auto s = ausfuehren(plan(), b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("das neue Kennwort steht in der Datenbank, liess sich aber nicht sichern: ", 0), 0u)
      << s.error().Text();
  EXPECT_EQ(b.Zeilen.back().Schritt, "kennwort");
  EXPECT_EQ(b.Zeilen.back().Gewicht, GewichtFehler);
  // Proves that the failure came after the password was set, which is the state this test needs.
  EXPECT_EQ(k_->Wert("SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = 'vtro_connector'"), "t");
  auto m = MarkeLaden(MarkePfad(konfig()));
  ASSERT_TRUE(m);
  // The step is open, yet the mark already holds the fingerprint of the password value the server
  // stores. From it the next run recognises the password as its own; without it this machine would
  // be refused like a foreign one.
  EXPECT_FALSE(m->Hat("kennwort"));
  EXPECT_EQ(m->PruefwertAbdruck,
            PruefwertAbdruck(k_->Wert("SELECT rolpassword FROM pg_authid WHERE rolname = 'vtro_connector'")));
  // The wizard's look at the lock agrees.
  {
    auto e = db::Einrichter::OeffnenAlsAdmin(Kontext::Hintergrund(), k_->SuperDsn());
    ASSERT_TRUE(e);
    // Asks the same question outside a run, on a connection of its own, which is closed again
    // below.
    const Befund befund = SperrePruefen(Kontext::Hintergrund(), **e, plan());
    EXPECT_EQ(befund.Gewicht, GewichtOK);
    EXPECT_EQ(befund.Text, "auf diesem Rechner eingerichtet — wird fortgesetzt");
    (*e)->Close();
  }
  // The folder is empty, so a plain remove is enough to clear the way for the file.
  std::filesystem::remove(konfig());

  // The same target goes on; the password is renewed and then works.
  s = ausfuehren(plan(), b);
  ASSERT_TRUE(s) << s.error().Text();
  auto z = zeilen(b);
  // Guards the access to z[0] and z[2] below.
  ASSERT_GE(z.size(), 3u);
  EXPECT_EQ(z[0], "[1/8] schema ! übersprungen — bereits erledigt");
  // The password step runs in full again: the earlier password was never saved, so a new one has
  // to replace it.
  EXPECT_EQ(z[2], ersterLauf()[2]);
  const std::string dsn = config::QuelleAus(konfig()).quelle.Wert("VTRO_DB_DSN").wert;
  EXPECT_EQ(testpg::Ausfuehren(dsn, "SELECT 1"), "");
}

// The fingerprint in the mark counts under two conditions: the target is the recorded one, and the
// server still stores the value that was set. Each half of the test breaks one of them.
TEST_F(Lauf, AbdruckDerMarkeGiltNurFuerDenGesetztenPruefwertUndDasZiel) {
  std::filesystem::create_directory(konfig());
  Bericht b;
  // The same staged stop as in the test before; it leaves a mark with a fingerprint but without
  // the kennwort step.
  ASSERT_FALSE(ausfuehren(plan(), b));
  std::filesystem::remove(konfig());

  // Another database on the same server: the mark vouches for nothing there.
  KundenDb zweite(Stand::Kern);
  // Same configuration path, so the run reads the same mark. The role and its password are
  // server-wide and visible from the second database too, but the mark names the first.
  Vorhaben anderes = plan();
  anderes.Datenbank = zweite.Name();
  auto s = ausfuehren(anderes, b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(ErrSchonEingerichtet)) << s.error().Text();
  EXPECT_TRUE(b.Zeilen.empty());

  // A password set by someone else after the stop is not this machine's.
  ASSERT_EQ(k_->Super("ALTER ROLE vtro_connector PASSWORD 'von-woanders-gesetzt'"), "");
  // Now the target fits again, but the stored password value no longer matches the fingerprint.
  s = ausfuehren(plan(), b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(ErrSchonEingerichtet)) << s.error().Text();
  EXPECT_TRUE(b.Zeilen.empty());
}

// Calls Ausfuehren directly, because the helper has neither a cancellable context nor a callback
// that can act during the run.
TEST_F(Lauf, AbbruchZwischenZweiSchritten) {
  auto [ktx, abbrechen] = Kontext::Hintergrund().MitAbbruch();
  std::vector<Meldung> gesehen;
  Bericht b;
  auto s = Ausfuehren(ktx, "9.9.9",
                      [&, abbrechen = abbrechen](const Meldung& m) {
                        gesehen.push_back(m);
                        // Cancels from inside the message of step 1. That step is already
                        // complete, so the run must notice it before step 2 begins.
                        if (m.Schritt == "schema") abbrechen();
                      },
                      plan(), b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(basis::ErrAbgebrochen));
  EXPECT_EQ(zeilen(b), std::vector<std::string>{ersterLauf()[0]});
  // Eight steps less schema: the finished step is kept in spite of the cancellation.
  EXPECT_EQ(MarkeLaden(MarkePfad(konfig()))->Fehlend().size(), 7u);
}

#ifndef _WIN32
// The connection failures are staged with POSIX sockets and matched against the client's English
// texts of this system; the Windows build keeps the other cases of this file.
// A listening socket that never answers, and (once closed) a port where nothing listens.
struct StummerServer {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Stays 0 when the socket could not be set up; the test checks this before using it.
  int port = 0;
  // The address is zeroed, so its port is 0 and the system picks a free one, which getsockname
  // then reads back. Nothing ever calls accept: the system still completes a client's connection
  // from the listen queue, and the client waits for an answer that does not come.
  StummerServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), l) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
      port = ntohs(a.sin_port);
  }
  // Also serves a purpose of its own: after the close nothing listens on the port and connections
  // to it are refused.
  ~StummerServer() { ::close(fd); }
};

// Each way a connection fails is named first, in German, with the client's words once as the
// detail; the run's own error does not repeat the connection's prefix.
TEST_F(Lauf, VerbindungsfehlerEingeordnet) {
  // PUBLIC may connect to a new database by default, so a role that can merely log in would get
  // in. Revoking that leaves it without permission.
  pruefe(k_->Super("DROP ROLE IF EXISTS vtro_test_ohne_recht; CREATE ROLE vtro_test_ohne_recht LOGIN PASSWORD "
                   "'ohne'; REVOKE CONNECT ON DATABASE \"" + k_->Name() + "\" FROM PUBLIC"));
  StummerServer stumm;
  ASSERT_NE(stumm.port, 0);
  int zu = 0;
  {
    // Borrows a free port number; the server is gone at the end of the block, so the port refuses
    // connections.
    StummerServer frei;
    zu = frei.port;
  }
  // One way to fail: how the plan changes, the exact first line of the German text, and a piece of
  // the detail that follows.
  struct Fall {
    std::string name;
    std::function<void(Vorhaben&)> aendern;
    std::string ersteZeile, meldung;
  };
  // Two cases use captures, which is why aendern is a std::function; stumm has to live until the
  // loop is over. Names under .invalid never resolve, so the last case needs no particular
  // network.
  const std::vector<Fall> faelle = {
      {"falsches Kennwort", [](Vorhaben& v) { v.AdminKennwort = "falsch"; },
       "x  Verbindung nicht aufbaubar: Benutzer oder Kennwort falsch.", "password authentication failed"},
      {"Port abgewiesen", [zu](Vorhaben& v) { v.Port = std::to_string(zu); },
       "x  Verbindung nicht aufbaubar: Server nicht erreichbar.", "Connection refused"},
      {"Server schweigt", [&stumm](Vorhaben& v) { v.Port = std::to_string(stumm.port); },
       "x  Verbindung nicht aufbaubar: Server antwortet nicht.", "Zeitlimit überschritten"},
      {"Datenbank fehlt", [](Vorhaben& v) { v.Datenbank = "gibt_es_nicht"; },
       "x  Verbindung nicht aufbaubar: Datenbank gibt es nicht.", "does not exist"},
      {"Rolle ohne Rechte",
       [](Vorhaben& v) {
         v.AdminBenutzer = "vtro_test_ohne_recht";
         v.AdminKennwort = "ohne";
       },
       "x  Verbindung nicht aufbaubar: keine Berechtigung.", "permission denied"},
      {"Server unbekannt", [](Vorhaben& v) { v.Host = "gibt-es-nicht.invalid"; },
       "x  Verbindung nicht aufbaubar: Server unbekannt.", "gibt-es-nicht.invalid"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Vorhaben v = plan();
    f.aendern(v);
    auto dsn = v.AdminDSN();
    ASSERT_TRUE(dsn) << dsn.error().Text();
    // The limit of two seconds is what ends the attempt against the silent server.
    auto e = db::Einrichter::OeffnenAlsAdmin(Kontext::Hintergrund().MitZeitlimit(std::chrono::seconds(2)), *dsn);
    ASSERT_FALSE(e);
    const std::string text = verbindungFehlerText(e.error(), "\n");
    EXPECT_EQ(text.substr(0, text.find('\n')), f.ersteZeile) << text;
    const auto meldung = text.find("\nMeldung des Servers: ");
    ASSERT_NE(meldung, std::string::npos) << text;
    // The search starts at the detail, so a match in the first line does not count.
    EXPECT_NE(text.find(f.meldung, meldung), std::string::npos) << text;
    EXPECT_EQ(text.find('\n', meldung + 1), std::string::npos) << "die Meldung steht in einer Zeile: " << text;
    // Looks behind the first line break: the prefix may stand in the first line and not again in
    // the detail.
    EXPECT_EQ(text.find("nicht aufbaubar", text.find('\n')), std::string::npos) << text;
    EXPECT_EQ(text.find("falsch\""), std::string::npos);
  }

  // The run says "nicht aufbaubar" once, the reason right after it.
  Vorhaben v = plan();
  v.AdminKennwort = "falsch";
  Bericht b;
  auto s = ausfuehren(v, b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Verbindung zur Datenbank nicht aufbaubar: Benutzer oder Kennwort falsch — ", 0), 0u)
      << s.error().Text();
  // The role would outlive the test's database. If the test ends before this, the DROP ROLE IF
  // EXISTS at its start clears the leftover.
  pruefe(k_->Super("DROP ROLE vtro_test_ohne_recht"));
}
#endif

}  // namespace
}  // namespace vtro::einrichtung
