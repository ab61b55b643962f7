// The mark's exact bytes under a chosen local zone (TZ), and the temporary name taken by a link.
// Linux only: the zone is switched through TZ, links are made with symlink().
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dateirechte/dateirechte.h"
#include "einrichtung/marke.h"
#include "plattform/datei.h"
#include "testhilfe/dateien.h"

namespace vtro::einrichtung {
namespace {

namespace fs = std::filesystem;

using ::vtro::testhilfe::Lies;

// Switches the local zone for the lifetime of the object. TZ belongs to the whole process, so no
// other thread may work with local time or the environment meanwhile.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The text is copied at once, because the pointer from getenv may no longer be valid after the
    // setenv below.
    if (const char* alt = getenv("TZ")) alt_ = alt;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new value; some conversions, such as localtime_r, need not
    // look at TZ again by themselves.
    tzset();
  }
  ~Zone() {
    // An unset TZ means the system's zone, an empty one UTC, so a variable that was absent must be
    // removed rather than set to "".
    if (alt_)
      setenv("TZ", alt_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> alt_;
};

class MarkeBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-marke-zone.");
    ASSERT_TRUE(o) << o.error().Text();
    dir = *o;
    marke = dir + "/einrichtung.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir, marke;
};

TEST_F(MarkeBytes, Tabelle) {
  // 2025-03-01T10:00:07Z and 2025-07-01T10:00:07Z
  constexpr int64_t Maerz = 1'740'823'207, Juli = 1'751'364'007;
  // The rule is written out in POSIX form and needs no zone database: one hour ahead of UTC,
  // summer time from the last Sunday in March to the last Sunday in October.
  const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  struct Fall {
    const char* name;
    const char* tz;
    Marke marke;
    std::string bytes;
  };
  auto mit = [](std::string f, timeutil::Zeitpunkt t, std::optional<std::vector<Schritt>> e, std::string h,
                std::string p, std::string d) {
    Marke m;
    m.Fassung = std::move(f);
    m.Geaendert = t;
    m.Erledigt = std::move(e);
    m.Host = std::move(h);
    m.Port = std::move(p);
    m.Datenbank = std::move(d);
    return m;
  };
  const std::vector<Schritt> acht(Schritte.begin(), Schritte.end());
  // In POSIX zones the sign is reversed: "<+01>-1" lies east of UTC, "<-0330>3:30" west, where
  // 10:00:07Z becomes 06:30:07-03:30. The fraction is in nanoseconds: 500'000'000 gives ".5",
  // 123'456'780 gives ".12345678". The zero instant is written with "Z" even under the Berlin
  // rule.
  const std::vector<Fall> faelle = {
      {"leer", "UTC0", Marke{},
       "{\n  \"fassung\": \"\",\n  \"geaendert\": \"0001-01-01T00:00:00Z\",\n  \"erledigt\": null\n}\n"},
      {"leer in Berlin", Berlin, Marke{},
       "{\n  \"fassung\": \"\",\n  \"geaendert\": \"0001-01-01T00:00:00Z\",\n  \"erledigt\": null\n}\n"},
      {"leere Liste, UTC, Bruchteil", "UTC0", mit("1.0", {Maerz, 500'000'000, 0}, std::vector<Schritt>{}, "", "", ""),
       "{\n  \"fassung\": \"1.0\",\n  \"geaendert\": \"2025-03-01T10:00:07.5Z\",\n  \"erledigt\": []\n}\n"},
      {"teilweise mit Ziel, +01:00", "<+01>-1",
       mit("1.2.3", {Maerz, 0, 0}, std::vector<Schritt>{"schema", "haertung"}, "db.local", "5433", "Palette"),
       "{\n"
       "  \"fassung\": \"1.2.3\",\n"
       "  \"geaendert\": \"2025-03-01T11:00:07+01:00\",\n"
       "  \"erledigt\": [\n"
       "    \"schema\",\n"
       "    \"haertung\"\n"
       "  ],\n"
       "  \"host\": \"db.local\",\n"
       "  \"port\": \"5433\",\n"
       "  \"datenbank\": \"Palette\"\n"
       "}\n"},
      {"nur Datenbank, Berlin im Sommer, neun Stellen", Berlin,
       mit("2.0", {Juli, 123'456'780, 0}, std::vector<Schritt>{"csr"}, "", "", "Pal\"ette"),
       "{\n"
       "  \"fassung\": \"2.0\",\n"
       "  \"geaendert\": \"2025-07-01T12:00:07.12345678+02:00\",\n"
       "  \"erledigt\": [\n"
       "    \"csr\"\n"
       "  ],\n"
       "  \"datenbank\": \"Pal\\\"ette\"\n"
       "}\n"},
      {"alle acht ohne Ziel, -03:30", "<-0330>3:30", mit("2.1", {Maerz, 0, 0}, acht, "", "", ""),
       "{\n"
       "  \"fassung\": \"2.1\",\n"
       "  \"geaendert\": \"2025-03-01T06:30:07-03:30\",\n"
       "  \"erledigt\": [\n"
       "    \"schema\",\n    \"haertung\",\n    \"kennwort\",\n    \"eigenfirma\",\n"
       "    \"programm\",\n    \"dienst\",\n    \"plugin\",\n    \"csr\"\n"
       "  ]\n"
       "}\n"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Lives to the end of the pass, so writing, reading and writing again happen in the same zone;
    // otherwise the second set of bytes could carry another offset.
    Zone z(f.tz);
    ASSERT_TRUE(f.marke.Schreiben(marke));
    EXPECT_EQ(Lies(marke), f.bytes);
    auto zurueck = MarkeLaden(marke);
    ASSERT_TRUE(zurueck) << zurueck.error().Text();
    // The text carries a local offset, yet the instant read from it must equal the original one.
    EXPECT_EQ(*zurueck, f.marke);
    // Written again, the bytes are the same.
    ASSERT_TRUE(zurueck->Schreiben(marke));
    EXPECT_EQ(Lies(marke), f.bytes);
  }
}

TEST_F(MarkeBytes, VerweisAmTemporaerenNamenWirdNichtVerfolgt) {
  const std::string fremd = dir + "/fremd";
  {
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // the link is made.
    std::ofstream(fremd) << "fremder Inhalt";
  }
  // Deliberately wider than the 0600 set on temporaries: if setting rights followed the link, this
  // file's permissions would change visibly.
  fs::permissions(fremd, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const auto rechteVorher = fs::status(fremd).permissions();
  // The link bears a name of the temporary pattern, so the write treats it as a leftover; what it
  // points to must stay untouched.
  ASSERT_EQ(symlink(fremd.c_str(), (dir + "/.vtro-marke-X1y2Z3").c_str()), 0);
  Marke m;
  ASSERT_TRUE(m.Vermerken(marke, "1.0", "schema"));
  EXPECT_EQ(Lies(fremd), "fremder Inhalt");
  // symlink_status looks at the link itself; a check that followed it would also report a dangling
  // link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/.vtro-marke-X1y2Z3")));
  EXPECT_EQ(fs::status(fremd).permissions(), rechteVorher);
  EXPECT_TRUE(MarkeLaden(marke)->Hat("schema"));
  EXPECT_TRUE(dateirechte::Pruefen(marke));
}

}  // namespace
}  // namespace vtro::einrichtung
