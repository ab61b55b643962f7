// The setup run up to its database connection: what it refuses before writing anything, and
// that two runs for the same configuration exclude each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "einrichtung/lauf.h"
#include "plattform/datei.h"

namespace vtro::einrichtung {
namespace {

using basis::Kontext;

// Fixture for runs that end before step 1. It needs no database server, only a temporary folder
// for the configuration, the lock and the mark.
class LaufVorDerDatenbank : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-lauf.");
    // Without the folder the tests would work on an empty path, so the setup stops here.
    if (!o) throw std::runtime_error(o.error().Text());
    ordner_ = *o;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed clean-up does not turn into a test
    // failure.
    std::error_code ec;
    std::filesystem::remove_all(ordner_, ec);
  }

  std::string konfig() const { return ordner_ + "/connector.conf"; }

  // A plan whose server refuses connections (nothing listens on port 1).
  Vorhaben plan() const {
    // Complete enough to pass the checks of the plan; each test then spoils one thing. The
    // functions stay unset, as no run gets as far as calling them.
    Vorhaben v;
    v.Host = "127.0.0.1";
    v.Port = "1";
    v.AdminBenutzer = "postgres";
    v.AdminKennwort = "geheim";
    v.Datenbank = "veltrano";
    v.AppRolle = "veltrano";
    v.Eigenfirma.Key = 1;
    v.CloudURL = "https://cloud.example:8443";
    v.KonfigPfad = konfig();
    return v;
  }

  // Runs the setup and demands for each case that no step was reported, neither through the
  // callback nor in the report.
  basis::Status ausfuehren(const Vorhaben& v, Bericht& b) {
    int gemeldet = 0;
    auto s = Ausfuehren(Kontext::Hintergrund(), "1.0.0", [&](const Meldung&) { ++gemeldet; }, v, b);
    EXPECT_EQ(gemeldet, 0);
    EXPECT_TRUE(b.Zeilen.empty());
    return s;
  }

  // The order of a directory listing is not defined, so compare the result only for emptiness or
  // after sorting.
  std::vector<std::string> dateien() const {
    std::vector<std::string> d;
    for (const auto& e : std::filesystem::directory_iterator(ordner_)) d.push_back(e.path().filename().string());
    return d;
  }

  std::string ordner_;
};

// Each case changes one field of a valid plan, so the error can come from that field alone.
TEST_F(LaufVorDerDatenbank, UnvollstaendigesOderUnzulaessigesVorhabenSchreibtNichts) {
  // A plain function pointer is enough here, since the lambdas capture nothing. textAnfang is
  // compared with the start of the message.
  struct Fall {
    const char* name;
    void (*aendern)(Vorhaben&);
    std::string textAnfang;
  };
  // The spaces around vtro_connector show that the name is trimmed before it is compared. The host
  // holds a blank and a second setting, which must not slip into the connection as a parameter of
  // its own.
  const std::vector<Fall> faelle = {
      {"unvollständig", [](Vorhaben& v) { v.Datenbank = ""; }, "das Vorhaben ist unvollständig: es fehlen Datenbank"},
      {"eigene Rolle", [](Vorhaben& v) { v.AppRolle = " vtro_connector "; }, "vtro_connector ist die Rolle"},
      {"Server", [](Vorhaben& v) { v.Host = "db host=evil"; }, "Server "},
      {"Port", [](Vorhaben& v) { v.Port = "0"; }, "Port \"0\""},
      {"Cloud", [](Vorhaben& v) { v.CloudURL = "http://cloud.example"; }, "VTRO_CLOUD_URL="},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Vorhaben v = plan();
    f.aendern(v);
    Bericht b;
    auto s = ausfuehren(v, b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind(f.textAnfang, 0), 0u) << s.error().Text();
    // The target is not in the report yet: these checks come before it is entered. After a failed
    // connection it is there, as the next test shows.
    EXPECT_EQ(b.Marke, Marke{});
    // The folder must be completely empty, so not even a lock file may be left.
    EXPECT_TRUE(dateien().empty());
  }
}

TEST_F(LaufVorDerDatenbank, ZweiterLaufScheitertSofort) {
  const std::string sperrPfad = LaufSperrePfad(konfig());
  {
    // Plays the first run by holding its lock file. The lock lasts as long as this handle, that is
    // to the end of the block.
    auto halter = plattform::Oeffnen(sperrPfad, plattform::Lesen | plattform::Schreiben | plattform::Anlegen);
    ASSERT_TRUE(halter);
    // value_or(false) treats an error like a lock that was not obtained. The run opens the file
    // itself, so the lock has to work between two handles of the same process as well.
    ASSERT_TRUE(halter->SperreVersuchen().value_or(false));
    Bericht b;
    auto s = ausfuehren(plan(), b);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Ist(ErrLaeuftSchon));
    EXPECT_EQ(s.error().Text(),
              "eine Einrichtung läuft bereits (anderes Fenster oder anderer Aufruf) — bitte deren Ende abwarten");
    // The refused run must not write over the mark of the one in progress.
    EXPECT_FALSE(std::filesystem::exists(MarkePfad(konfig())));
  }
  // Released: the run goes on to the server, and its report carries the plan's target.
  Bericht b;
  auto s = ausfuehren(plan(), b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Verbindung zur Datenbank nicht aufbaubar: ", 0), 0u) << s.error().Text();
  // The plan's password must not appear in the error text.
  EXPECT_EQ(s.error().Text().find("geheim"), std::string::npos);
  // The target is filled in although no connection came about.
  EXPECT_EQ(b.Marke.Host, "127.0.0.1");
  EXPECT_EQ(b.Marke.Port, "1");
  EXPECT_EQ(b.Marke.Datenbank, "veltrano");
  // A mark is written with the first progress, not with the attempt.
  EXPECT_FALSE(std::filesystem::exists(MarkePfad(konfig())));
}

// A damaged mark ends the run. Treating it as empty would forget the finished steps.
TEST_F(LaufVorDerDatenbank, UnlesbareMarkeBeendetDenLauf) {
  std::ofstream(MarkePfad(konfig())) << "{kaputt";
  Bericht b;
  auto s = ausfuehren(plan(), b);
  ASSERT_FALSE(s);
  // Uses find, because the message starts with the path of the file.
  EXPECT_NE(s.error().Text().find("ist nicht lesbar (beschädigt?)"), std::string::npos) << s.error().Text();
  EXPECT_EQ(b.Marke, Marke{});
}


// Copies the certificate request to the desktop folder, which the fake platform names through
// XDG_DESKTOP_DIR, so the real desktop is not touched.
TEST_F(LaufVorDerDatenbank, AntragAufDenSchreibtisch) {
  const std::string tisch = ordner_ + "/Schreibtisch";
  const std::string antrag = ordner_ + "/vtro-connector.csr";
  std::filesystem::create_directory(tisch);
  std::ofstream(antrag, std::ios::binary) << "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n";
  plattform::FakePlattform p;
  p.umgebung["XDG_DESKTOP_DIR"] = tisch;

  // Reads in binary mode so that line endings are compared byte for byte on each system.
  auto lesen = [](const std::string& pfad) {
    std::ifstream in(pfad, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Created, then overwritten with the newer request.
  for (const std::string inhalt : {"alt\n", "-----BEGIN CERTIFICATE REQUEST-----\nBBBB\n"}) {
    // The second round finds the copy of the first at the target and has to replace it.
    std::ofstream(antrag, std::ios::binary | std::ios::trunc) << inhalt;
    auto ziel = AntragBereitlegen(antrag, p);
    ASSERT_TRUE(ziel) << ziel.error().Text();
    EXPECT_EQ(*ziel, tisch + "/vtro-connector.csr");
    EXPECT_EQ(lesen(*ziel), inhalt);
  }

  // tisch is the desktop folder the system names, antrag the request to copy, and text the
  // expected start of the error.
  struct Fall {
    const char* name;
    std::string tisch, antrag, text;
  };
  // The desktop is in turn unnamed, missing and a plain file; for the last one the request itself
  // serves as the path. The fourth case has a good desktop but no request.
  std::vector<Fall> faelle = {
      {"kein Schreibtisch bekannt", "", antrag, "Schreibtisch nicht auffindbar: das System nennt keinen Schreibtischordner"},
      {"Schreibtisch fehlt", ordner_ + "/fehlt", antrag, "Schreibtisch nicht auffindbar: "},
      {"Schreibtisch ist eine Datei", antrag, antrag, "Schreibtisch nicht auffindbar: " + antrag + " ist kein Ordner"},
      {"Antrag fehlt", tisch, ordner_ + "/fehlt.csr", ordner_ + "/fehlt.csr nicht lesbar: "},
  };
  // A link on the desktop is not followed (where this system lets a test make one).
  std::error_code ec;
  // Creating a link can need special rights, as on Windows. With the error code the case is then
  // left out instead of failing.
  std::filesystem::create_symlink(antrag, tisch + "/verweis.csr", ec);
  if (!ec) {
    // The copy keeps the file name of its source. A source called verweis.csr therefore leads
    // exactly to the link on the desktop.
    std::ofstream(ordner_ + "/verweis.csr") << "x";
    faelle.push_back({"Verweis am Ziel", tisch, ordner_ + "/verweis.csr", tisch + "/verweis.csr nicht schreibbar: "});
  }
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    p.umgebung["XDG_DESKTOP_DIR"] = f.tisch;
    auto ziel = AntragBereitlegen(f.antrag, p);
    ASSERT_FALSE(ziel);
    EXPECT_EQ(ziel.error().Text().rfind(f.text, 0), 0u) << ziel.error().Text();
  }
  // The link's target was not touched.
  EXPECT_EQ(lesen(antrag), "-----BEGIN CERTIFICATE REQUEST-----\nBBBB\n");
}

}  // namespace
}  // namespace vtro::einrichtung
