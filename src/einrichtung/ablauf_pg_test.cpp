// The setup flow without a toolkit: a recording view, the test's thread as the view's thread,
// and a customer database of the test cluster. Covers the way from the prerequisites to the
// summary with its refusals, and the close protocol while an action waits on a silent server.
#include "einrichtung/ablauf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "basis/text.h"
#include "db/testhilfe.h"
#include "einrichtung/testordner.h"
#include "einrichtung/testsicht.h"
#include "einrichtung/texte.h"
#include "plattform/plattform.h"
#include "testhilfe/pg_admin.h"
#include "testhilfe/stiller_server.h"

namespace vtro::einrichtung {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;
using db::test::Stand;
using E = Element;

constexpr const char* kAdmin = "vtro_ablauf_admin";
constexpr const char* kKennwort = "ablauf-Kennwort";

class Ablaufprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    VTRO_BRAUCHT_PG();
    k_ = std::make_unique<KundenDb>(Stand::Kern);
    pruefe(testhilfe::AdminAnlegen(kAdmin, kKennwort));
    pruefe(k_->Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'"));
    pruefe(k_->Super("INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
                     "(1, 'EIGEN', 'Eigene Firma GmbH', 'dispo@eigen.example', 0), "
                     "(2, 'SPEDA', 'Spedition Anders KG', '', 0)"));
    pruefe(k_->Super(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
        "ALTER ROLE vtro_connector PASSWORD NULL; END IF; END $$"));
  }
  void TearDown() override {
    a_.reset();
    if (k_) testhilfe::AdminEntfernen(kAdmin);
  }
  static void pruefe(const std::string& fehler) {
    if (!fehler.empty()) throw std::runtime_error(fehler);
  }

  // The flow on a machine where nothing is set up yet; the cloud address refuses at once.
  Ablauf& beginnen() {
    Optionen o;
    o.Fassung = "9.9.9";
    o.CloudURL = "https://127.0.0.1:1/";
    o.KonfigPfad = ordner_.Pfad() + "/connector.conf";
    o.CertDatei = ordner_.Pfad() + "/client.crt";
    o.Erhoeht = true;
    Fristen f;
    f.datenbank = 4s;
    a_ = std::make_unique<Ablauf>(o, f, sicht_, faden_.Zustellen(), "\r\n");
    a_->Beginnen();
    return *a_;
  }
  // The same flow as the console's dialogue; answers come from `skript` in order ("DB": the
  // number of the test's database in the list just shown), then the input ends.
  basis::Status dialog(bool erhoeht, std::vector<std::string> skript) {
    Optionen o;
    o.Fassung = "9.9.9";
    o.KonfigPfad = ordner_.Pfad() + "/connector.conf";
    o.CertDatei = ordner_.Pfad() + "/client.crt";
    o.Erhoeht = erhoeht;
    sicht_.antwort = [this, skript = std::move(skript), i = std::size_t{0}](
                         std::string_view, const std::string& aus) mutable -> std::optional<std::string> {
      if (i >= skript.size()) return std::nullopt;
      std::string a = skript[i++];
      if (a == "DB") a = nummer(aus, k_->Name());
      return a;
    };
    a_ = std::make_unique<Ablauf>(o, Fristen{}, sicht_, faden_.Zustellen(), "\n");
    return a_->Durchgehen(basis::Kontext::Hintergrund());
  }
  // The number in front of `eintrag` in the last numbered list of `aus` ("  12  name").
  static std::string nummer(const std::string& aus, const std::string& eintrag) {
    const auto pos = aus.rfind("  " + eintrag + "\n");
    if (pos == std::string::npos) return "";
    const auto anfang = aus.rfind('\n', pos) + 1;
    return std::string(basis::TrimSpace(aus.substr(anfang, pos - anfang)));
  }
  // Waits until no worker action runs and every answer has been handed over.
  void ruhe() { ASSERT_TRUE(faden_.Warten([&] { return !a_->Beschaeftigt(); }, 20s)); }
  void zugang(const std::string& host, const std::string& port, const std::string& kennwort) {
    sicht_.eingaben[E::Host] = host;
    sicht_.eingaben[E::Port] = port;
    sicht_.eingaben[E::Benutzer] = kAdmin;
    sicht_.eingaben[E::Kennwort] = kennwort;
  }
  std::string port() const { return plattform::System().Umgebung("VTRO_TEST_PG_PORT"); }

  test::PrivaterOrdner ordner_;
  std::unique_ptr<KundenDb> k_;
  test::Sichtfaden faden_;
  test::AufzeichnendeSicht sicht_;
  std::unique_ptr<Ablauf> a_;
};

TEST_F(Ablaufprobe, VonDenVoraussetzungenBisZurZusammenfassung) {
  Ablauf& a = beginnen();
  EXPECT_EQ(a.Aktuell(), Seite::Voraussetzungen);
  EXPECT_EQ(sicht_.texte[E::Kopfzeile], "Voraussetzungen");
  EXPECT_EQ(sicht_.texte[E::Host], "localhost");
  EXPECT_EQ(sicht_.texte[E::Port], "5432");
  EXPECT_EQ(sicht_.texte[E::Benutzer], "postgres");
  EXPECT_TRUE(sicht_.frei[E::Weiter]);
  // The network check's finding replaces "wird geprüft" once it is back.
  EXPECT_NE(sicht_.texte[E::RechnerListe].find("https://127.0.0.1:1/ wird geprüft …"), std::string::npos);
  ruhe();
  EXPECT_EQ(sicht_.texte[E::RechnerListe].find("wird geprüft"), std::string::npos) << sicht_.texte[E::RechnerListe];
  EXPECT_NE(sicht_.texte[E::RechnerListe].find("!  Cloud-Adresse: https://127.0.0.1:1/: "), std::string::npos);

  a.Weiter();
  ASSERT_EQ(a.Aktuell(), Seite::Zugang);
  EXPECT_EQ(sicht_.texte[E::Kopfzeile], "Datenbank des Veltranos");
  EXPECT_FALSE(sicht_.frei[E::Weiter]);
  a.Weiter();  // nothing chosen yet
  EXPECT_EQ(sicht_.boxen.back(), "Noch nichts gewählt: Bitte zuerst verbinden und die Datenbank des Veltranos wählen.");

  // A wrong password: the reason in the field, the entries free again, no way on.
  zugang(" 127.0.0.1 ", port(), "falsch");
  a.Verbinden();
  EXPECT_EQ(sicht_.texte[E::DatenbankMeldung], fmt::format("…  Verbindung zu 127.0.0.1:{} wird aufgebaut …", port()));
  EXPECT_FALSE(sicht_.frei[E::Host]);
  EXPECT_FALSE(sicht_.frei[E::Verbinden]);
  ruhe();
  EXPECT_TRUE(sicht_.texte[E::DatenbankMeldung].starts_with("x  Verbindung nicht aufbaubar: "))
      << sicht_.texte[E::DatenbankMeldung];
  EXPECT_NE(sicht_.texte[E::DatenbankMeldung].find("\r\n"), std::string::npos);
  EXPECT_TRUE(sicht_.frei[E::Host]);
  EXPECT_FALSE(sicht_.frei[E::Weiter]);

  zugang("127.0.0.1", port(), kKennwort);
  a.Verbinden();
  ruhe();
  const auto& namen = sicht_.listen[E::DatenbankWahl];
  const auto it = std::find(namen.begin(), namen.end(), k_->Name());
  ASSERT_NE(it, namen.end()) << sicht_.texte[E::DatenbankMeldung];
  EXPECT_TRUE(sicht_.texte[E::DatenbankMeldung].starts_with("+  Verbunden. "));
  a.DatenbankGewaehlt(static_cast<int>(it - namen.begin()));
  EXPECT_EQ(sicht_.texte[E::DatenbankMeldung], fmt::format("…  Die Datenbank „{}“ wird geprüft …", k_->Name()));
  ruhe();
  ASSERT_TRUE(sicht_.frei[E::Weiter]) << sicht_.texte[E::DatenbankMeldung];
  // The superuser first; the owner of the core tables marked; neither postgres nor the
  // connector's own role offered.
  const auto& rollen = sicht_.listen[E::RolleWahl];
  ASSERT_FALSE(rollen.empty());
  EXPECT_EQ(rollen.front(), RolleSuperuser);
  const std::string eigentuemerin = std::string(db::test::kAppRolle) + std::string(wort::RolleEigentuemerin);
  const auto app = std::find(rollen.begin(), rollen.end(), eigentuemerin);
  EXPECT_NE(app, rollen.end());
  EXPECT_EQ(std::count(rollen.begin(), rollen.end(), "postgres"), 0);
  EXPECT_EQ(std::count(rollen.begin(), rollen.end(), "vtro_connector"), 0);
  EXPECT_EQ(sicht_.listen[E::EigenfirmaWahl],
            (std::vector<std::string>{"1 — EIGEN (Eigene Firma GmbH)", "2 — SPEDA (Spedition Anders KG)"}));

  a.Weiter();
  ASSERT_EQ(a.Aktuell(), Seite::RolleUndEigenfirma);
  EXPECT_TRUE(sicht_.frei[E::Zurueck]);
  a.Weiter();  // nothing preselected: the role is missing
  EXPECT_EQ(sicht_.boxen.back(), "Rolle fehlt: Bitte wählen Sie, womit sich das Veltrano anmeldet.");
  sicht_.gewaehlt[E::RolleWahl] = static_cast<int>(app - rollen.begin());
  a.Weiter();
  EXPECT_TRUE(sicht_.boxen.back().starts_with("Eigenfirma fehlt: "));
  EXPECT_EQ(a.Aktuell(), Seite::RolleUndEigenfirma);
  sicht_.gewaehlt[E::EigenfirmaWahl] = 1;
  a.EigenfirmaGewaehlt(1);
  EXPECT_TRUE(sicht_.texte[E::EigenfirmaInfo].starts_with("!  Diese Firma hat keine E-Mail-Adresse hinterlegt."));
  a.Weiter();
  ASSERT_EQ(a.Aktuell(), Seite::Zusammenfassung);
  const std::string& z = sicht_.texte[E::Zusammenfassung];
  EXPECT_TRUE(z.starts_with(fmt::format("Datenbank         {} auf 127.0.0.1:{}\r\n", k_->Name(), port()))) << z;
  EXPECT_NE(z.find(fmt::format("Rolle der Anwendung  {}\r\n", db::test::kAppRolle)), std::string::npos) << z;
  EXPECT_NE(z.find("Eigenfirma        SPEDA (Spedition Anders KG)\r\n"), std::string::npos) << z;

  // Back to the role page and to the credentials: the choice is kept.
  a.Zurueck();
  EXPECT_EQ(a.Aktuell(), Seite::RolleUndEigenfirma);
  a.Zurueck();
  EXPECT_EQ(a.Aktuell(), Seite::Zugang);
  EXPECT_TRUE(sicht_.frei[E::Weiter]);
  EXPECT_TRUE(a.Schliessen());  // nothing runs: the view may close
  EXPECT_EQ(a.Fehler(), std::nullopt);
}

TEST_F(Ablaufprobe, SchliessenBrichtDieWartendeAnfrageAbUndSchliesstDanach) {
  testhilfe::StillerServer still;
  Ablauf& a = beginnen();
  ruhe();
  a.Weiter();
  zugang("127.0.0.1", std::to_string(still.port()), kKennwort);
  a.Verbinden();
  ASSERT_TRUE(a.Beschaeftigt());
  const auto anfang = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.Schliessen());  // cancelled; the view closes once the action has ended
  EXPECT_FALSE(a.Schliessen());  // a second request changes nothing
  ASSERT_TRUE(faden_.Warten([&] { return sicht_.schliessen > 0; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - anfang, 3s);  // well before the 4 s limit
  EXPECT_EQ(sicht_.schliessen, 1);
  // The cancelled answer is dropped: the field still says what ran.
  EXPECT_EQ(sicht_.texte[E::DatenbankMeldung],
            fmt::format("…  Verbindung zu 127.0.0.1:{} wird aufgebaut …", still.port()));
  EXPECT_TRUE(a.Schliessen());
  EXPECT_TRUE(sicht_.fragen.empty());  // only a running setup asks before it stops
}

// The dialogue asks page after page on the calling thread: a failed connection asks for the
// credentials again with the earlier answers as defaults, a wrong answer shows the list again,
// and "nein" before the run leaves the database untouched.
TEST_F(Ablaufprobe, DialogFragtDieSeitenDerReiheNach) {
  const basis::Status s = dialog(true, {" 127.0.0.1 ", port(), kAdmin, "falsch",  // refused
                                        "", "", "", kKennwort, "99", "DB",       // the database
                                        "", "1",                                 // role: superuser
                                        "2",                                     // SPEDA
                                        "vielleicht", "nein"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), wort::NichtGestartet) << sicht_.ausgabe;
  EXPECT_EQ(a_->Aktuell(), Seite::Zusammenfassung);
  EXPECT_EQ(sicht_.seiten,
            (std::vector<Seite>{Seite::Zugang, Seite::RolleUndEigenfirma, Seite::Zusammenfassung}));
  const auto& f = sicht_.zeilenFragen;
  ASSERT_GE(f.size(), 8u);
  EXPECT_EQ(f[0], "Server [localhost]: ");
  EXPECT_EQ(f[3], "Kennwort: ");
  EXPECT_EQ(f[4], "Server [127.0.0.1]: ");
  EXPECT_EQ(f[5], fmt::format("Port [{}]: ", port()));
  EXPECT_EQ(f[6], fmt::format("Administrator-Benutzer [{}]: ", kAdmin));
  const std::string& aus = sicht_.ausgabe;
  EXPECT_NE(aus.find("x  Verbindung nicht aufbaubar:"), std::string::npos) << aus;
  EXPECT_NE(aus.find("Bitte die Zugangsdaten noch einmal eingeben.\n\n"), std::string::npos) << aus;
  EXPECT_NE(aus.find("Nummer: \nx  „99“ steht nicht in der Liste."), std::string::npos) << aus;
  EXPECT_NE(aus.find("Nummer: \nx  Rolle fehlt: Bitte wählen Sie, womit sich das Veltrano anmeldet.\n"),
            std::string::npos)
      << aus;
  EXPECT_NE(aus.find("Eigenfirma        SPEDA (Spedition Anders KG)\n"), std::string::npos) << aus;
  EXPECT_NE(aus.find("Bitte „ja“ oder „nein“ eingeben.\n"), std::string::npos) << aus;
  EXPECT_EQ(aus.find('\r'), std::string::npos);
  EXPECT_EQ(aus.find(kKennwort), std::string::npos);
  EXPECT_EQ(k_->Wert("SELECT count(*) FROM pg_namespace WHERE nspname = 'vtro_ext'"), "0");  // untouched
}

// Refusals before anything is touched: without administrator rights no question is asked; the
// end of the input at the first question ends the dialogue with "nothing changed".
TEST_F(Ablaufprobe, DialogVerweigertOhneRechteUndEndetMitDerEingabe) {
  basis::Status s = dialog(false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), wort::BrauchtAdministrator);
  EXPECT_TRUE(sicht_.zeilenFragen.empty());
  EXPECT_TRUE(sicht_.ausgabe.starts_with(kopfText("9.9.9") + "\n\n")) << sicht_.ausgabe;

  sicht_ = test::AufzeichnendeSicht{};
  s = dialog(true, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(plattform::ErrEingabeZuEnde));
  EXPECT_TRUE(s.error().Text().starts_with(eingabeBeendetText(false))) << s.error().Text();
  EXPECT_EQ(sicht_.zeilenFragen, std::vector<std::string>{"Server [localhost]: "});
}

}  // namespace
}  // namespace vtro::einrichtung
