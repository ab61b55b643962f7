// Setup checks and the one-connector lock against the real server with the test core schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "db/testhilfe.h"
#include "deployment/betreiber.h"
#include "einrichtung/haertung.h"
#include "einrichtung/pruefung.h"
#include "einrichtung/sperre.h"
#include "einrichtung/testordner.h"
#include "plattform/datei.h"

namespace vtro::einrichtung {
namespace {

using basis::Kontext;
using db::test::KundenDb;
using db::test::Stand;

// Opens an Einrichter for the given login. It throws because gtest's ASSERT macros work only in
// functions that return void; gtest reports the exception as a failure of the test.
std::unique_ptr<db::Einrichter> admin(const std::string& dsn) {
  auto e = db::Einrichter::OeffnenAlsAdmin(Kontext::Hintergrund(), dsn);
  if (!e) throw std::runtime_error(e.error().Text());
  return std::move(*e);
}

std::vector<Gewicht> gewichte(const Befunde& b) {
  std::vector<Gewicht> g;
  for (const auto& x : b) g.push_back(x.Gewicht);
  return g;
}

// ---- database checks ----

TEST(DatenbankPruefen, FassungEntscheidetObWeitergelesenWird) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);  // the fixture's version is 3.3.6.3
  auto e = admin(k.SuperDsn());
  const auto ktx = Kontext::Hintergrund();

  auto b = DatenbankPruefen(ktx, *e);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Titel, "Veltrano-Fassung");
  EXPECT_EQ(b[0].Gewicht, GewichtFehler);
  EXPECT_EQ(b[0].Text, "3.3.6.3 — gebraucht wird mindestens 3.3.7");
  EXPECT_TRUE(Blockiert(b));

  struct Fall {
    std::string fassung;
    std::size_t befunde;
  };
  // The count tells whether reading went on: 3 when the version fits, 1 when it does not. "3.10"
  // fits because 10 is compared with 3 as a number, though as text it would sort before "3.3.7".
  // Spaces around the stored value do no harm, while "3.3.x" and the empty value cannot be
  // compared.
  for (const Fall& f : std::vector<Fall>{{"3.3.7", 3}, {"3.10", 3}, {" 3.3.7.1 ", 3}, {"3.3.x", 1}, {"", 1}}) {
    SCOPED_TRACE(f.fassung);
    ASSERT_EQ(k.Super("UPDATE system SET value = '" + f.fassung + "' WHERE key = 'version'"), "");
    b = DatenbankPruefen(ktx, *e);
    ASSERT_EQ(b.size(), f.befunde);
    EXPECT_EQ(b[0].Gewicht, f.befunde == 3 ? GewichtOK : GewichtFehler);
  }

  // Without the table the version read itself fails. The title then changes to
  // "Veltrano-Datenbank", and the remedy is to create the database, not to update the application.
  ASSERT_EQ(k.Super("DROP TABLE system"), "");
  b = DatenbankPruefen(ktx, *e);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (Befund{"Veltrano-Datenbank", GewichtFehler, std::string(db::ErrKeineAppFassung.text),
                          "Im Veltrano „Datenbank → neue Datenbank erstellen\" ausführen — die Anwendung legt Tabellen "
                          "und Schema selbst an. Danach hierher zurückkehren."}));
}

TEST(DatenbankPruefen, TauschpartnerUndLoginRollen) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  // Lifts the fixture over the version gate; otherwise partners and login roles would not be read.
  ASSERT_EQ(k.Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'"), "");
  auto e = admin(k.SuperDsn());
  const auto ktx = Kontext::Hintergrund();
  // Counts at the moment of the call, because roles belong to the whole cluster and their number
  // differs from server to server. The doubled backslash reaches SQL as one and makes the
  // underscore literal, so only names starting with "pg_" are left out.
  const auto rollen = [&] {
    return k.Wert("SELECT count(*) FROM pg_roles WHERE rolcanlogin AND rolname NOT LIKE 'pg\\_%'");
  };

  auto b = DatenbankPruefen(ktx, *e);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1], (Befund{"Tauschpartner", GewichtFehler, "in dieser Datenbank ist noch kein Tauschpartner erfasst",
                          "Im Veltrano mindestens einen Tauschpartner anlegen und festlegen, welcher davon Ihr "
                          "eigenes Unternehmen ist. Ohne ihn lässt sich nicht bestimmen, aus wessen Sicht die Salden "
                          "gelten."}));
  EXPECT_EQ(b[2], (Befund{"Login-Rollen", GewichtOK, rollen() + " lesbar", ""}));

  // Deleted partners do not count; one more login role does.
  ASSERT_EQ(k.AlsApp("INSERT INTO tauschpartner (key, kurzbez, killed) VALUES (1, 'A', 0), (2, 'B', 0), (3, 'C', 1)"),
            "");
  const std::string vorher = rollen();
  ASSERT_EQ(k.Super("DROP ROLE IF EXISTS vtro_test_zaehlrolle; CREATE ROLE vtro_test_zaehlrolle LOGIN"), "");
  b = DatenbankPruefen(ktx, *e);
  // Drops the role before the assertions, so that a failing ASSERT cannot leave it behind in the
  // cluster.
  k.Super("DROP ROLE vtro_test_zaehlrolle");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(gewichte(b), (std::vector<Gewicht>{GewichtOK, GewichtOK, GewichtOK}));
  EXPECT_EQ(b[1].Text, "2 erfasst");
  EXPECT_EQ(b[2].Text, std::to_string(std::stoi(vorher) + 1) + " lesbar");
  EXPECT_FALSE(Blockiert(b));

  // A failed partner read yields an error finding in its usual place, and the login roles still
  // follow, so the size stays 3.
  ASSERT_EQ(k.Super("DROP TABLE tauschpartner CASCADE"), "");
  b = DatenbankPruefen(ktx, *e);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].Gewicht, GewichtFehler);
  EXPECT_EQ(b[1].Text.rfind("nicht lesbar: Tauschpartner nicht auflistbar: ", 0), 0u) << b[1].Text;
  EXPECT_EQ(b[1].Abhilfe, "Bitte den Diagnosebericht an uns schicken.");
}

// ---- hardening look ----

const std::string kRemedyA =
    "Sonst hält ein Event-Trigger die Härtung, auch nach einem Update oder dem Rückweg des Veltranos; hier greift sie "
    "nicht. „Härtung prüfen und erneuern\" stellt sie wieder her; dafür werden einmalig die Zugangsdaten des "
    "PostgreSQL-Administrators (`postgres`) gebraucht.";
const std::string kRemedyB =
    "Das Veltrano könnte ausgesperrt sein. „Härtung prüfen und erneuern\" stellt die Rechte wieder her. Meldet sich "
    "Ihre Anwendung als `postgres` an, ist es folgenlos — ein Superuser umgeht Rechte.";
const std::string kRemedyC =
    "Diese Installation stammt aus einer Fassung ohne den Wächter, oder er ist abgeschaltet. Ohne ihn hält die "
    "Härtung nicht von selbst. „Härtung prüfen und erneuern\" bringt den Wächter mit.";

TEST(Haertung, BlickAufDieHaertungNachEingriffen) {
  VTRO_BRAUCHT_PG();
  // The findings are spelled out in full, so a changed text or remedy in HaertungBefunde fails
  // here as well as a changed verdict.
  const Befund kernZu{"Härtung", GewichtOK, "der Kern ist verschlossen", ""};
  const Befund kernOffen{"Härtung", GewichtFehler,
                         "vtro_connector darf das Kernschema lesen — die Härtung ist aufgehoben", kRemedyA};
  const Befund appDarf{"Zugriff des Veltranos", GewichtOK, "vtro_app hat Vollzugriff", ""};
  const Befund appDarfNicht{"Zugriff des Veltranos", GewichtFehler,
                            "vtro_app hat KEINEN Vollzugriff auf das Kernschema", kRemedyB};
  const Befund waechterDa{"Wächter", GewichtOK, "hält die Härtung nach Updates von selbst", ""};
  const Befund waechterFehlt{"Wächter", GewichtHinweis, "der Event-Trigger fehlt", kRemedyC};

  struct Fall {
    std::string name, sql;
    Befunde erwartet;
  };
  // Each case gives SQL to run as superuser on a hardened database and the findings expected in
  // the order core, application, guard. A single intervention changes only its own finding: the
  // grant to vtro_connector leaves the other two OK. A disabled trigger counts as missing. In the
  // last case the grant to PUBLIC also reaches vtro_connector, so the core is open again.
  const std::vector<Fall> faelle = {
      {"gehärtet", "", {kernZu, appDarf, waechterDa}},
      {"Leserecht für den Connector", "GRANT SELECT ON benutzer TO vtro_connector", {kernOffen, appDarf, waechterDa}},
      {"vtro_app ohne Rechte", "REVOKE ALL ON benutzer FROM vtro_app", {kernZu, appDarfNicht, waechterDa}},
      {"Wächter gelöscht", "DROP EVENT TRIGGER vtro_ext_haertung_halten", {kernZu, appDarf, waechterFehlt}},
      {"Wächter abgeschaltet", "ALTER EVENT TRIGGER vtro_ext_haertung_halten DISABLE",
       {kernZu, appDarf, waechterFehlt}},
      // Without the guard, the application's next update gives everything to PUBLIC again.
      {"Update ohne Wächter",
       "DROP EVENT TRIGGER vtro_ext_haertung_halten; GRANT ALL ON benutzer TO PUBLIC",
       {kernOffen, appDarf, waechterFehlt}},
  };
  const auto ktx = Kontext::Hintergrund();
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A fresh hardened database per case, because the interventions would otherwise add up: a
    // guard dropped in one case would also be missing in the next.
    KundenDb k(Stand::Gehaertet);
    if (!f.sql.empty()) {
      ASSERT_EQ(k.Super(f.sql), "");
    }
    auto e = admin(k.SuperDsn());
    auto stand = HaertungNachsehen(ktx, *e);
    ASSERT_TRUE(stand) << stand.error().Text();
    EXPECT_EQ(HaertungBefunde(*stand), f.erwartet);
  }
}

TEST(Haertung, ErsterFehlerBeendetDenBlick) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  // With the table gone, HaertungNachsehen must return an error and not findings that could pass
  // for a verdict.
  ASSERT_EQ(k.Super("DROP TABLE benutzer"), "");
  auto e = admin(k.SuperDsn());
  auto stand = HaertungNachsehen(Kontext::Hintergrund(), *e);
  ASSERT_FALSE(stand);
  EXPECT_EQ(stand.error().Text().rfind("Rechteprüfung nicht möglich: ", 0), 0u) << stand.error().Text();
}

// ---- the one-connector lock ----

using test::PrivaterOrdner;

// vtro_connector renamed out of the way for the life of the object (roles belong to the whole
// cluster; PG tests never run side by side).
class OhneConnectorRolle {
 public:
  // If the rename fails the constructor throws, and the destructor then does not run, so nothing
  // tries to rename back a role that was not moved.
  explicit OhneConnectorRolle(const KundenDb& k) : k_(k) {
    const std::string f = k_.Super("ALTER ROLE vtro_connector RENAME TO vtro_connector_beiseite");
    if (!f.empty()) throw std::runtime_error(f);
  }
  ~OhneConnectorRolle() { k_.Super("ALTER ROLE vtro_connector_beiseite RENAME TO vtro_connector"); }

 private:
  // Borrowed: the KundenDb must outlive this object, since the destructor still sends SQL through
  // it.
  const KundenDb& k_;
};

// Fixture with a hardened database, an administrator connection and a private folder for the mark.
// plan gives the target of the current run, markeSchreiben leaves the mark of an earlier one, and
// durchsetzen combines the two. Members are destroyed in reverse order, so e_ goes before the
// database it is connected to.
class Sperre : public ::testing::Test {
 protected:
  void SetUp() override {
    VTRO_BRAUCHT_PG();
    k_ = std::make_unique<KundenDb>(Stand::Gehaertet);  // vtro_connector has a password
    e_ = admin(k_->SuperDsn());
  }

  Vorhaben plan(const std::string& host, const std::string& port) const {
    Vorhaben v;
    v.Host = host;
    v.Port = port;
    v.Datenbank = k_->Name();
    v.KonfigPfad = ordner_.Pfad() + "/connector.conf";
    return v;
  }
  // The default steps include "kennwort", without which a mark is not accepted as this machine's
  // own. A failing ASSERT in here leaves only this helper, not the calling test.
  void markeSchreiben(const std::string& host, const std::string& port, const std::string& datenbank,
                      std::vector<Schritt> schritte = {"schema", "haertung", "kennwort"}) {
    Marke m;
    m.Host = host;
    m.Port = port;
    m.Datenbank = datenbank;
    m.Erledigt = std::move(schritte);
    auto s = m.Schreiben(MarkePfad(ordner_.Pfad() + "/connector.conf"));
    ASSERT_TRUE(s) << s.error().Text();
  }
  // The lock as the setup run enforces it: with the own-mark flag of the plan and the mark.
  basis::Status durchsetzen(const Vorhaben& v) {
    auto m = MarkeLaden(MarkePfad(v.KonfigPfad));
    // A mark that cannot be loaded ends the run before the lock is asked.
    if (!m) return m.error();
    return sperreDurchsetzen(ktx_, *e_, eigenerKennwortVermerk(v.Host, v.Port, v.Datenbank, *m));
  }

  const Kontext ktx_ = Kontext::Hintergrund();
  PrivaterOrdner ordner_;
  std::unique_ptr<KundenDb> k_;
  std::unique_ptr<db::Einrichter> e_;
};

const std::string kTitel = "Connector für diese Datenbank";
const std::string kFremdText =
    "schon eingerichtet, und zwar nicht auf diesem Rechner. Eine zweite Einrichtung würde den vorhandenen "
    "Connector aussperren.";
std::string fremdAbhilfe() {
  return "Auf einem Arbeitsplatz genügt Veltrano 3.3.7, der Connector wird dort nicht gebraucht. Soll der Connector "
         "wirklich auf diesen Rechner umziehen, oder wurde sein Ordner von Hand gelöscht: auf dem Rechner, auf dem er "
         "eingerichtet war (das kann auch dieser sein), Deinstallieren.cmd im entpackten Ordner des aktuellen "
         "Connector-Downloads starten und dabei die Datenbank freigeben. Danach hier neu einrichten. Für das neue "
         "Zertifikat, oder wenn jener Rechner nicht mehr nutzbar ist, bitte bei uns melden, " +
         std::string(deployment::SupportEmail()) + ".";
}

TEST_F(Sperre, OhneKennwortOderOhneRolleIstFrei) {
  markeSchreiben("anderer.example", "", "fremd");  // a mark for another target does not matter
  const Befund frei{kTitel, GewichtOK, "noch keiner eingerichtet", ""};
  // The fixture sets a password; taking it away leaves the role in place, yet the database must
  // count as not set up. Passing false below shows that this needs no own mark.
  ASSERT_EQ(k_->Super("ALTER ROLE vtro_connector PASSWORD NULL"), "");
  EXPECT_EQ(SperrePruefen(ktx_, *e_, plan("localhost", "5432")), frei);
  EXPECT_TRUE(sperreDurchsetzen(ktx_, *e_, false));
  {
    OhneConnectorRolle weg(*k_);
    EXPECT_EQ(SperrePruefen(ktx_, *e_, plan("localhost", "5432")), frei);
    EXPECT_TRUE(sperreDurchsetzen(ktx_, *e_, false));
  }
}

TEST_F(Sperre, EigenerVermerkFuerDasselbeZielSetztFort) {
  struct Fall {
    std::string markeHost, markePort, planHost, planPort;
  };
  // Each pair names the same target once normalised. The mark's "[::1]" and " 5432" and the plan's
  // "LocalHost " and empty port both become localhost and 5432, so the setup may go on.
  const std::vector<Fall> faelle = {
      {"localhost", "", "localhost", "5432"},   {"127.0.0.1", "5432", "localhost", ""},
      {"::1", "", "127.0.0.1", "5432"},         {"[::1]", " 5432", "LocalHost ", ""},
      {"", "", "::1", "5432"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.markeHost + ":" + f.markePort + " gegen " + f.planHost + ":" + f.planPort);
    markeSchreiben(f.markeHost, f.markePort, k_->Name());
    const auto v = plan(f.planHost, f.planPort);
    EXPECT_EQ(SperrePruefen(ktx_, *e_, v),
              (Befund{kTitel, GewichtOK, "auf diesem Rechner eingerichtet — wird fortgesetzt", ""}));
    auto s = durchsetzen(v);
    EXPECT_TRUE(s) << s.error().Text();
  }
  // The password step itself enforces the lock without the own-mark exception.
  auto s = sperreDurchsetzen(ktx_, *e_, false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(ErrSchonEingerichtet));
}

TEST_F(Sperre, FremderConnectorWirdAbgewiesen) {
  struct Fall {
    std::string name;
    std::function<void()> marke;
  };
  std::string gross = k_->Name();
  // The cast is needed because toupper is undefined for negative char values other than EOF. The
  // upper-case name must count as another database, since names are compared exactly.
  for (char& c : gross) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The marks are written by lambdas so that each is made only after the loop has removed the one
  // before; with a leftover mark a case would test the wrong state. The last case names the right
  // target but lacks "kennwort", so it does not show that this machine set the password.
  const std::vector<Fall> faelle = {
      {"keine Marke", [] {}},
      {"andere Datenbank desselben Servers", [&] { markeSchreiben("localhost", "", "andere_db"); }},
      {"Datenbankname in anderer Schreibweise", [&] { markeSchreiben("localhost", "", gross); }},
      {"anderer Port", [&] { markeSchreiben("localhost", "5433", k_->Name()); }},
      {"Marke ohne Kennwortschritt", [&] { markeSchreiben("localhost", "", k_->Name(), {"schema", "haertung"}); }},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::error_code ec;
    std::filesystem::remove(MarkePfad(ordner_.Pfad() + "/connector.conf"), ec);
    f.marke();
    const auto v = plan("localhost", "5432");
    EXPECT_EQ(SperrePruefen(ktx_, *e_, v), (Befund{kTitel, GewichtFehler, kFremdText, fremdAbhilfe()}));
    auto s = durchsetzen(v);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Ist(ErrSchonEingerichtet));
    EXPECT_TRUE(Angehalten(s.error()));
    // The error joins the finding's text and its remedy with a blank line, so the remedy is still
    // there where only the error is shown.
    EXPECT_EQ(s.error().Text(),
              "für diese Datenbank ist schon ein Connector eingerichtet — " + kFremdText + "\n\n" + fremdAbhilfe());
  }
}

TEST_F(Sperre, OhneSuperuserIstDerStandUnklarUndDieEinrichtungHaeltAn) {
  // The leading DROP clears a role left by an earlier run, because a failing ASSERT below returns
  // before the drop at the end. CREATEROLE without SUPERUSER lets the role log in but not read
  // stored passwords.
  ASSERT_EQ(k_->Super("DROP ROLE IF EXISTS vtro_test_halbadmin; "
                      "CREATE ROLE vtro_test_halbadmin LOGIN CREATEROLE PASSWORD 'halb-admin-kennwort'"),
            "");
  {
    auto halb = admin(testpg::TcpDsn("vtro_test_halbadmin", "halb-admin-kennwort", k_->Name()));
    markeSchreiben("localhost", "", k_->Name());  // even an own mark does not help here
    const auto v = plan("localhost", "");
    const std::string abhilfe =
        "Mit dem PostgreSQL-Administrator anmelden (meist `postgres`). Nur er darf nachsehen, ob schon ein Connector "
        "eingerichtet ist.";
    const Befund b = SperrePruefen(ktx_, *halb, v);
    EXPECT_EQ(b.Titel, kTitel);
    EXPECT_EQ(b.Gewicht, GewichtFehler);
    EXPECT_EQ(b.Text.rfind("nicht feststellbar, ob für diese Datenbank schon ein Connector eingerichtet ist: ", 0), 0u)
        << b.Text;
    EXPECT_EQ(b.Abhilfe, abhilfe);

    // Passing true stands for an own mark. The unclear password state still wins, and it carries
    // its own error identity so that it is not mistaken for a foreign connector.
    auto s = sperreDurchsetzen(ktx_, *halb, true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Ist(db::ErrKennwortStandUnklar));
    EXPECT_FALSE(s.error().Ist(ErrSchonEingerichtet));
    EXPECT_TRUE(Angehalten(s.error()));
    EXPECT_EQ(s.error().Text(), b.Text + "\n\n" + abhilfe);
  }
  k_->Super("DROP ROLE vtro_test_halbadmin");
}

TEST_F(Sperre, UnlesbareMarkeIstEinBefund) {
  const auto v = plan("localhost", "5432");
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before SperrePruefen reads it.
    std::ofstream(MarkePfad(v.KonfigPfad)) << "{kein json";
  }
  const Befund b = SperrePruefen(ktx_, *e_, v);
  EXPECT_EQ(b.Titel, kTitel);
  EXPECT_EQ(b.Gewicht, GewichtFehler);
  // A damaged mark must not pass for a missing one, which would be reported as a foreign connector
  // with kFremdText.
  EXPECT_NE(b.Text.find("ist nicht lesbar (beschädigt?)"), std::string::npos) << b.Text;
  EXPECT_EQ(b.Abhilfe, "Bitte den Diagnosebericht an uns schicken.");
}

}  // namespace
}  // namespace vtro::einrichtung
