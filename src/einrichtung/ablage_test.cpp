// Placement, pruning and start proof against real files in a private temporary folder.
#include "einrichtung/ablage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dateirechte/dateirechte.h"
#include "einrichtung/ablage_intern.h"
#include "einrichtung/startbeweis.h"
#include "einrichtung/testordner.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "plattform/stoerung.h"
#include "testhilfe/dateien.h"

namespace vtro::einrichtung {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// One char, so an expression such as tmp + T + "pd" appends exactly one separator between the two
// parts.
const char T = plattform::Trenner().front();

using ::vtro::testhilfe::Lies;

// Binary mode keeps each LF as it is, so contents can be compared byte for byte. The stream closes
// on return, so the bytes are in the file before the next call reads it.
void schreibe(const std::string& pfad, const std::string& inhalt) {
  std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
  f << inhalt;
}

// A query that fails for whatever reason counts as absent, not just a missing file.
bool da(const std::string& pfad) { return plattform::Abfragen(pfad, false).has_value(); }

// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> namen(const std::string& ordner) {
  std::vector<std::string> n;
  if (auto e = plattform::OrdnerLesen(ordner))
    for (const auto& x : *e) n.push_back(x.name);
  // The order in which a folder is read is not fixed, so the expected lists rely on this sort. The
  // bare program name is a prefix of its backup names and comes before them, and the time in the
  // names puts older backups first.
  std::sort(n.begin(), n.end());
  return n;
}

// 2026-09-01T10:15:30Z
const Clock::time_point Stamp0 = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 9 / 1)) + 10h + 15min + 30s;
const std::string Prog(plattform::ProgrammDatei);
// The backup name expected when a placement runs while the clock still stands at Stamp0. The
// colons of 10:15:30 appear as hyphens.
const std::string Bak0 = Prog + ".bak-2026-09-01T10-15-30";

// Fixture with a placement environment whose functions read `eigen`, `quelle` and `uhr` at the
// moment of the call. A test can therefore change these fields after SetUp and the next placement
// sees the new values.
class Ablage : public ::testing::Test {
 public:
  // A fresh folder each time; the one before is removed first.
  void SetUp() override {
    privat.reset();
    privat.emplace("vtro-ablage-");
    tmp = privat->Pfad();
    eigen.clear();
    uhr = Stamp0;
    plattform::FakePlattform p;
    // ProgramData points into the private folder, so the paths derived from it never reach the
    // machine's real program folder.
    p.umgebung["ProgramData"] = tmp + T + "pd";
    ordner = ProgrammVerzeichnis(p);
    ziel = ProgrammPfad(p);
    // Only the source folder is created here. The program folder does not exist yet, so a first
    // placement has to create it itself.
    ASSERT_TRUE(plattform::OrdnerAnlegen(tmp + T + "quelle"));
    quelle = tmp + T + "quelle" + T + Prog;
    schreibe(quelle, "neue Fassung");
    u.programmVerzeichnis = ordner;
    u.eigenerPfad = [this]() -> basis::Ergebnis<std::string> { return eigen.empty() ? quelle : eigen; };
    // Reads `quelle` even when `eigen` names another path. The rows that start from the program
    // path depend on nothing being read or written at `ziel`, which does not exist there.
    u.eigenerInhalt = [this]() -> basis::Ergebnis<std::string> { return Lies(quelle); };
    u.jetzt = [this] { return uhr; };
    // The real replacement by default. Rows that need a failing one assign their own function, and
    // the next SetUp puts this one back.
    u.ersetzen = [](const std::string& von, const std::string& nach) { return plattform::Ersetzen(von, nach); };
  }
  void TearDown() override { privat.reset(); }

  // The program folder holding `inhalt` as the placed program.
  void altesProgramm(const std::string& inhalt) {
    // The folder gets its restricted rights before the program is written into it. A failed ASSERT
    // in this helper leaves only the helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(dateirechte::AnlegenUndAbsichern(ordner, 0700));
    schreibe(ziel, inhalt);
  }

  std::optional<test::PrivaterOrdner> privat;  // removed with the fixture, also after a failure
  std::string tmp, ordner, ziel, quelle;
  std::string eigen;  // the own path when it is not `quelle`
  Clock::time_point uhr = Stamp0;
  AblageUmgebung u;
};

TEST_F(Ablage, PfadeUnterProgramData) {
  EXPECT_EQ(ordner, tmp + T + "pd" + T + "VtroConnector" + T + "bin");
  EXPECT_EQ(ziel, ordner + T + Prog);
  // A platform without ProgramData yields empty paths instead of relative ones. The row "ohne
  // ProgramData" below builds on that empty folder.
  plattform::FakePlattform ohne;
  EXPECT_EQ(ProgrammVerzeichnis(ohne), "");
  EXPECT_EQ(ProgrammPfad(ohne), "");
}

// Runs one placement per row and then compares the result or error, the program file, the complete
// folder listing and the backup. A row thus also proves what was not left behind.
TEST_F(Ablage, Platzierungen) {
  const std::string Weggesichert =
      "die vorhandene Programmdatei lässt sich nicht wegsichern: ";
  const std::string NichtAnPlatz = "die neue Programmdatei konnte nicht an ihren Platz: ";
  struct Fall {
    std::string name;
    // Changes the fixture after SetUp and before the placement; null leaves the fresh state, with
    // a source but no program folder.
    std::function<void(Ablage&)> vorher;
    // Expected result; an error: the start of its text.
    std::optional<std::string> fehler;
    // Both false together with success means that a program with the same content was found at the
    // target and nothing had to be written.
    bool kopiert = false, schonAmPlatz = false;
    // Called only for rows that expect success, which is why the error rows can leave it null.
    std::function<std::string(Ablage&)> pfad;
    std::optional<std::string> inhalt;      // program file afterwards (nullopt: does not exist)
    std::vector<std::string> namen;         // program folder afterwards
    std::optional<std::string> sicherung;   // content of the backup Bak0 afterwards
  };
  auto amZiel = [](Ablage& a) { return a.ziel; };
  const std::vector<Fall> faelle = {
      {"erste Ablage legt Ordner und Programm an", nullptr, std::nullopt, true, false, amZiel, "neue Fassung", {Prog}},
      {"aus dem Programmpfad selbst", [](Ablage& a) { a.eigen = a.ziel; },
       std::nullopt, false, true, amZiel, std::nullopt, {}},
      {"aus dem Programmpfad, anders geschrieben",
       [](Ablage& a) {
         // The same target spelled with a doubled separator, a "." and a detour through "x" and
         // "..". A plain string comparison would take it for a foreign path and copy; none of
         // these folders exists in this row.
         a.eigen = a.tmp + T + T + "pd" + T + "." + T + "VtroConnector" + T + "x" + T + ".." + T + "bin" + T + Prog;
       },
       std::nullopt, false, true, amZiel, std::nullopt, {}},
      {"ohne ProgramData", [](Ablage& a) { a.u.programmVerzeichnis.clear(); }, std::nullopt, false, true,
       [](Ablage& a) { return a.quelle; }, std::nullopt, {}},
      {"gleicher Inhalt: nichts geschrieben", [](Ablage& a) { a.altesProgramm("neue Fassung"); }, std::nullopt, false,
       false, amZiel, "neue Fassung", {Prog}},
      {"Ersetzen sichert die alte Fassung", [](Ablage& a) { a.altesProgramm("alte Fassung"); }, std::nullopt, true,
       false, amZiel, "neue Fassung", {Prog, Bak0}, "alte Fassung"},
      {"Ersetzen scheitert: alte Fassung bleibt, keine Sicherung",
       [](Ablage& a) {
         a.altesProgramm("alte Fassung");
         // EBUSY stands for a program file that is in use. The listing expected below is just the
         // program, so neither the temporary copy nor the backup may survive the failed
         // replacement.
         a.u.ersetzen = [](const std::string&, const std::string&) -> basis::Status {
           return plattform::SystemFehler(EBUSY);
         };
       },
       NichtAnPlatz + plattform::SystemFehler(EBUSY).Text() +
           "\n    Die bisherige Fassung ist unverändert an ihrem Platz.",
       false, false, nullptr, "alte Fassung", {Prog}},
      {"Ersetzen scheitert ohne alte Fassung",
       [](Ablage& a) {
         // No old program exists here, yet the folder has been created by the time the replacement
         // fails. It has to end up empty.
         a.u.ersetzen = [](const std::string&, const std::string&) -> basis::Status {
           return plattform::SystemFehler(EACCES);
         };
       },
       NichtAnPlatz + plattform::SystemFehler(EACCES).Text() +
           "\n    Die bisherige Fassung ist unverändert an ihrem Platz.",
       false, false, nullptr, std::nullopt, {}},
      {"Sicherungsname besetzt: nichts überschrieben",
       [](Ablage& a) {
         a.altesProgramm("alte Fassung");
         // The clock stands at Stamp0, so the placement wants exactly this name for its backup.
         // The foreign content must still be there afterwards, and the old program must stay in
         // its place.
         schreibe(a.ordner + T + Bak0, "fremd");
       },
       Weggesichert, false, false, nullptr, "alte Fassung", {Prog, Bak0}, "fremd"},
      {"ein Ordner am Programmpfad", [](Ablage& a) {
         // Called for its side effect of creating the secured program folder. The file is then
         // swapped for a folder of the same name, which cannot be set aside like a program file.
         a.altesProgramm("x");
         ASSERT_TRUE(plattform::Loeschen(a.ziel));
         ASSERT_TRUE(plattform::OrdnerAnlegen(a.ziel));
       },
       Weggesichert, false, false, nullptr, std::nullopt, {Prog}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // The framework calls SetUp once per test, not per row, so each row renews the fixture by
    // hand. This also undoes an `eigen`, a folder or a replacement function changed by the row
    // before.
    TearDown();
    SetUp();
    if (f.vorher) f.vorher(*this);
    auto r = ProgrammAblegen(u);
    if (f.fehler) {
      // A failed ASSERT ends the whole test, so the later rows do not run; the EXPECT checks let
      // them continue.
      ASSERT_FALSE(r) << f.name;
      EXPECT_TRUE(r.error().Text().starts_with(*f.fehler)) << r.error().Text();
      // For this error the row holds only the beginning, since the system's own text follows it.
      // The fixed ending with the advice is therefore checked separately.
      if (*f.fehler == Weggesichert) {
        EXPECT_TRUE(r.error().Text().ends_with(
            "\n    Läuft der Dienst gerade? `vtro-connector dienst anhalten`\n"
            "    Die bisherige Fassung ist unverändert an ihrem Platz."))
            << r.error().Text();
      }
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Kopiert, f.kopiert);
      EXPECT_EQ(r->SchonAmPlatz, f.schonAmPlatz);
      // Compared as paths, not as strings, because the result may be spelled differently from the
      // expected path, as in the row with the detour.
      EXPECT_TRUE(dateirechte::GleicherPfad(r->Pfad, f.pfad(*this))) << r->Pfad;
      EXPECT_TRUE(dateirechte::GleicherPfad(r->Herkunft, eigen.empty() ? quelle : eigen)) << r->Herkunft;
    }
    if (f.inhalt) {
      EXPECT_EQ(Lies(ziel), *f.inhalt);
      // What the placement wrote carries the access rule.
      if (f.kopiert) {
        auto rechte = dateirechte::Pruefen(ziel);
        EXPECT_TRUE(rechte) << rechte.error().Text();
      }
    } else if (!f.fehler || *f.fehler != Weggesichert) {  // (a folder in its place stays)
      EXPECT_FALSE(da(ziel));
    }
    // Never a temporary copy left behind.
    EXPECT_EQ(namen(ordner), f.namen);
    if (f.sicherung) {
      EXPECT_EQ(Lies(ordner + T + Bak0), *f.sicherung);
    }
  }
}

TEST_F(Ablage, FehlerDerEigenenDatei) {
  u.eigenerPfad = []() -> basis::Ergebnis<std::string> { return basis::Error("kaputt"); };
  auto r = ProgrammAblegen(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "eigenen Pfad nicht ermittelbar: kaputt");

  // Restores the working own path and a fresh folder, so that the second half meets only the read
  // error.
  SetUp();
  u.eigenerInhalt = []() -> basis::Ergebnis<std::string> { return basis::Error("weg"); };
  r = ProgrammAblegen(u);
  ASSERT_FALSE(r);
  // The message names the own file with its links resolved. The temporary folder may itself lie
  // behind a link, so the expected text has to resolve `quelle` too.
  EXPECT_EQ(r.error().Text(), "eigene Datei nicht lesbar (" + *plattform::VerweiseAufgeloest(quelle) + "): weg");
  // The own file is read before the program folder is created, so a read error leaves no trace on
  // the disk.
  EXPECT_FALSE(da(ordner));
}

TEST_F(Ablage, AufraeumenBehaeltDieDreiNeuestenUndLaesstOrdnerStehen) {
  // Four replacements a minute apart, pruned after the third and after the fourth.
  std::vector<std::string> sicherungen;
  // Version 0 is already in place, so the very first pass of the loop makes a backup. Pass i sets
  // version i-1 aside, which means sicherungen[3] holds "Fassung 3" and the program "Fassung 4".
  altesProgramm("Fassung 0");
  for (int i = 1; i <= 4; ++i) {
    schreibe(quelle, "Fassung " + std::to_string(i));
    // Each pass needs its own second: two replacements at the same time would want the same backup
    // name, and an occupied name is an error.
    uhr = Stamp0 + std::chrono::minutes(i);
    auto r = ProgrammAblegen(u);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->Kopiert);
    sicherungen.push_back(Prog + ".bak-" + ZeitStempel(uhr));
    // Three backups with a limit of three: nothing may be removed yet.
    if (i == 3) {
      KopieAufraeumen(ordner, 3);
      EXPECT_EQ(namen(ordner), (std::vector<std::string>{Prog, sicherungen[0], sicherungen[1], sicherungen[2]}));
    }
  }
  const std::string ordnerWieSicherung = Prog + ".bak-2000-01-01T00-00-00";
  ASSERT_TRUE(plattform::OrdnerAnlegen(ordner + T + ordnerWieSicherung));
  schreibe(ordner + T + "notiz.txt", "bleibt");
  // Four backup files now exist, so exactly one, sicherungen[0], has to go. The note does not
  // match the backup name and stays.
  KopieAufraeumen(ordner, 3);
  // The folder has the oldest backup name: counted as a backup it would have gone first.
  EXPECT_EQ(namen(ordner), (std::vector<std::string>{"notiz.txt", Prog, ordnerWieSicherung, sicherungen[1],
                                                     sicherungen[2], sicherungen[3]}));
  EXPECT_EQ(Lies(ordner + T + sicherungen[3]), "Fassung 3");
  EXPECT_EQ(Lies(ziel), "Fassung 4");
  // A limit of zero removes all the backup files, but neither the program nor the note nor the
  // folder that merely looks like a backup.
  KopieAufraeumen(ordner, 0);
  EXPECT_EQ(namen(ordner), (std::vector<std::string>{"notiz.txt", Prog, ordnerWieSicherung}));
  KopieAufraeumen("", 0);  // no program folder: nothing happens
}

// The placement names the backup it made; pruning spares that one even when the clock went
// back and its name sorts first.
TEST_F(Ablage, SicherungDiesesLaufsUeberlebtZurueckgestellteUhr) {
  std::vector<std::string> sicherungen;
  for (int i = 0; i < 4; ++i) {
    schreibe(quelle, "Fassung " + std::to_string(i));
    // The first placement runs at 11:15:30 and finds no old program. The next three, at 12:15:30,
    // 13:15:30 and 14:15:30, each make a backup, so the list ends with three names.
    uhr += 1h;
    auto r = ProgrammAblegen(u);
    ASSERT_TRUE(r) << r.error().Text();
    if (i == 0) {
      EXPECT_EQ(r->Sicherung, "");  // nothing was there to keep
      continue;
    }
    EXPECT_EQ(r->Sicherung, ordner + T + Prog + ".bak-" + ZeitStempel(uhr));
    sicherungen.push_back(Prog + ".bak-" + ZeitStempel(uhr));
  }
  // The next backup is named 2026-08-31T10-15-30 and sorts before the three of 2026-09-01. Pruning
  // by name alone would delete the one just made.
  uhr = Stamp0 - 24h;  // the clock went back a day
  schreibe(quelle, "Fassung 4");
  auto r = ProgrammAblegen(u);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string dieser = Prog + ".bak-" + ZeitStempel(uhr);
  ASSERT_EQ(r->Sicherung, ordner + T + dieser);
  EXPECT_EQ(Lies(r->Sicherung), "Fassung 3");

  // The spared backup counts towards the limit. Of four files three remain: this one and two
  // others, so sicherungen[0] goes.
  KopieAufraeumen(ordner, 3, dieser);
  // Three remain: this run's backup and the two newest others; the oldest name went.
  EXPECT_EQ(namen(ordner), (std::vector<std::string>{Prog, dieser, sicherungen[1], sicherungen[2]}));
  // With a limit of zero the spared name still survives, although no other backup does.
  KopieAufraeumen(ordner, 0, dieser);
  EXPECT_EQ(namen(ordner), (std::vector<std::string>{Prog, dieser}));
  // Identical content: nothing copied, no backup named.
  auto gleich = ProgrammAblegen(u);
  ASSERT_TRUE(gleich) << gleich.error().Text();
  EXPECT_FALSE(gleich->Kopiert);
  EXPECT_EQ(gleich->Sicherung, "");
}

TEST_F(Ablage, TemporaereKopieMitFalscherPruefsummeVerschwindet) {
  ASSERT_TRUE(dateirechte::AnlegenUndAbsichern(ordner, 0700));
  // The bytes on the disk turn out other than those written: something changes the file
  // between the flush and the read-back.
  std::string temp;
  // The hook sees the name and path of each disturbed step; returning 0 lets the step proceed. The
  // temporary file's name is not known beforehand, so it is picked up at "rechte" and used at
  // "schliessen".
  plattform::StoerungSetzen([&](std::string_view vorgang, const std::string& pfad) {
    if (vorgang == "rechte") temp = pfad;
    // The stream is a temporary and closes at the end of this statement, so the changed bytes are
    // on the disk before the read-back.
    if (vorgang == "schliessen" && !temp.empty()) std::ofstream(temp, std::ios::binary | std::ios::trunc) << "anders";
    return 0;
  });
  auto r = TemporaerSchreiben(ordner, "inhalt");
  // Cleared before the first ASSERT: an early return would otherwise leave a hook that refers to
  // the dead local `temp`.
  plattform::StoerungSetzen({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "die Programmdatei ist fehlerhaft geschrieben worden (Prüfsumme weicht ab) — bitte erneut versuchen");
  EXPECT_EQ(namen(ordner), std::vector<std::string>{});
  // The folder must exist beforehand; this function does not create it and reports the failed
  // creation of the file.
  auto fehlt = TemporaerSchreiben(ordner + T + "fehlt", "inhalt");
  ASSERT_FALSE(fehlt);
  EXPECT_TRUE(fehlt.error().Text().starts_with("temporäre Datei nicht anlegbar: ")) << fehlt.error().Text();
}

TEST(Hilfen, ZeitStempelInUtc) {
  // Fractions are cut off, not rounded: 30.999 seconds still give 30.
  EXPECT_EQ(ZeitStempel(Stamp0 + 999ms), "2026-09-01T10-15-30");
  EXPECT_EQ(ZeitStempel(Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 31)) + 23h + 59min + 59s),
            "2026-12-31T23-59-59");
}

TEST(Hilfen, DauerWieDieTexte) {
  struct Fall {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // Below one second the unit shrinks to ms, µs or ns, with zero as "0s". From a minute upwards
  // the smaller units stay even when they are zero, so 60s gives "1m0s" and 3600s "1h0m0s".
  const std::vector<Fall> faelle = {
      {0ns, "0s"},          {1ns, "1ns"},         {1500ns, "1.5µs"},      {500ms, "500ms"},
      {1500ms, "1.5s"},     {1s, "1s"},           {60s, "1m0s"},          {90s, "1m30s"},
      {3600s, "1h0m0s"},    {2h + 3min + 4s + 5ms, "2h3m4.005s"}, {-1500ms, "-1.5s"},
  };
  for (const auto& f : faelle) EXPECT_EQ(DauerText(f.d), f.text);
}

// ---- start proof ----

class Startbeweis : public ::testing::Test {
 public:
  // Sleeping only advances `jetzt` and counts the pause. A limit of a minute is thus reached at
  // once, and the number of pauses shows how often the wait went round.
  void SetUp() override {
    log = tmp + T + "connector.log";
    // A clock that only the pauses move: no real waiting.
    uhr.jetzt = [this] { return jetzt; };
    uhr.schlafen = [this](std::chrono::nanoseconds d) {
      jetzt += d;
      ++pausen;
    };
  }
  // Builds one JSON log line ending in LF. The values are inserted without escaping, so they must
  // not contain quotes or backslashes.
  static std::string zeile(const std::string& zeit, const std::string& msg, const std::string& version) {
    return R"({"time":")" + zeit + R"(","level":"INFO","msg":")" + msg + R"(","version":")" + version + "\"}\n";
  }

  test::PrivaterOrdner privat{"vtro-start-"};  // removed with the fixture, also after a failure
  // Has to be declared after `privat`: members are initialised in order of declaration, and this
  // one asks it for the path. `log` stays empty until SetUp.
  std::string tmp = privat.Pfad(), log;
  std::chrono::steady_clock::time_point jetzt{};
  int pausen = 0;
  Warteuhr uhr;
};

// 2026-09-01T10:15:30Z = 12:15:30+02:00
const Clock::time_point Frueh = Stamp0;
const std::string Start = "vtro-connector gestartet";

TEST_F(Startbeweis, SuchenInEchtenProtokollen) {
  // One byte more than 1 MiB, just beyond the size that the long-line rows are about.
  const std::string lang(1024 * 1024 + 1, 'x');
  struct Fall {
    std::string name;
    std::string inhalt;
    bool gefunden;
    std::string zuletzt;
  };
  // Times are compared as instants, whatever their offset: 12:15:30+02:00 equals the earliest time
  // 10:15:30Z and counts, 12:15:29+02:00 does not. `zuletzt` also reports a version that was not
  // the expected one, but stays empty for lines that are too early or have no time.
  const std::vector<Fall> faelle = {
      {"eine Sekunde zu früh", zeile("2026-09-01T12:15:29+02:00", Start, "1.2.0"), false, ""},
      {"genau zur frühesten Zeit", zeile("2026-09-01T12:15:30+02:00", Start, "1.2.0"), true, "1.2.0"},
      {"Bruchteil nach der frühesten Zeit", zeile("2026-09-01T10:15:30.000000001Z", Start, "1.2.0"), true, "1.2.0"},
      {"nur eine andere Fassung", zeile("2026-09-01T10:16:00Z", Start, "1.1.0"), false, "1.1.0"},
      {"ältere Fassung, dann die erwartete",
       zeile("2026-09-01T10:16:00Z", Start, "1.1.0") + zeile("2026-09-01T10:17:00Z", Start, "1.2.0"), true, "1.2.0"},
      {"Startzeile in einer anderen Nachricht",
       zeile("2026-09-01T10:16:00Z", "Fehler: vtro-connector gestartet?", "1.2.0"), false, ""},
      {"Zeile über 1 MiB vor der Startzeile", lang + "\n" + zeile("2026-09-01T10:16:00Z", Start, "1.2.0"), true,
       "1.2.0"},
      {"lange Zeile mit dem Starttext",
       R"({"msg":"vtro-connector gestartet","x":")" + lang + "\"}\n" + zeile("2026-09-01T10:16:00Z", Start, "1.2.0"),
       true, "1.2.0"},
      {"kaputtes JSON und fehlende Zeit",
       std::string("{vtro-connector gestartet\n") + R"({"msg":"vtro-connector gestartet","version":"1.2.0"})" "\n", false, ""},
      {"letzte Zeile ohne Zeilenende", zeile("2026-09-01T10:16:00Z", Start, "1.2.0"), true,
       "1.2.0"},
      {"leeres Protokoll", "", false, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::string inhalt = f.inhalt;
    // Tied to the row by its name: renaming the row without this line would silently turn it into
    // an ordinary complete line.
    if (f.name == "letzte Zeile ohne Zeilenende") inhalt.pop_back();  // drop the LF
    schreibe(log, inhalt);
    Suche s = StartZeileSuchen(log, "1.2.0", Frueh);
    // Finding nothing is not an error; that is reserved for a log that cannot be read. The text
    // after << is evaluated only when the check fails, so the empty optional is not dereferenced.
    EXPECT_FALSE(s.fehler) << s.fehler->Text();
    EXPECT_EQ(s.gefunden, f.gefunden);
    EXPECT_EQ(s.zuletzt, f.zuletzt);
  }
}

TEST_F(Startbeweis, KeineGewoehnlicheDateiScheitertSofort) {
  Suche s = StartZeileSuchen(tmp, "1.2.0", Frueh);
  ASSERT_TRUE(s.fehler);
  EXPECT_FALSE(s.gefunden);
  // rfind with position 0 tests the beginning only, which leaves room for whatever follows in the
  // message.
  EXPECT_EQ(s.fehler->Text().rfind(tmp + " ist keine gewöhnliche Datei", 0), 0u) << s.fehler->Text();
  Suche fehlt = StartZeileSuchen(log, "1.2.0", Frueh);
  ASSERT_TRUE(fehlt.fehler);
  EXPECT_EQ(fehlt.fehler->Text().rfind("open " + log + ": ", 0), 0u) << fehlt.fehler->Text();
}

TEST_F(Startbeweis, WartenBisZurGrenze) {
  // Missing log: one search per pause until the minute is over.
  auto r = AufStartWartenMit(log, "1.2.0", Frueh, 60s, uhr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "binnen 1m0s keine Startzeile in " + log +
                                  " — der Dienst läuft nicht oder kommt nicht bis zum Protokoll");
  // 60 seconds in 120 pauses means half a second per pause; the 1500ms limit below accordingly
  // takes three.
  EXPECT_EQ(pausen, 120);

  // A folder as log: the searches fail at once, the wait ends with the same message.
  pausen = 0;
  r = AufStartWartenMit(tmp, "1.2.0", Frueh, 1500ms, uhr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "binnen 1.5s keine Startzeile in " + tmp +
                                  " — der Dienst läuft nicht oder kommt nicht bis zum Protokoll");
  EXPECT_EQ(pausen, 3);

  // A limit of zero fails without searching.
  pausen = 0;
  // The log now holds a matching line, so only the zero limit can make the wait fail.
  schreibe(log, zeile("2026-09-01T10:16:00Z", Start, "1.2.0"));
  r = AufStartWartenMit(log, "1.2.0", Frueh, 0s, uhr);
  ASSERT_FALSE(r);
  EXPECT_EQ(pausen, 0);

  // Only another version: named after the limit.
  schreibe(log, zeile("2026-09-01T10:16:00Z", Start, "1.1.0"));
  r = AufStartWartenMit(log, "1.2.0", Frueh, 500ms, uhr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "der Dienst ist gestartet, meldet aber Fassung \"1.1.0\" statt \"1.2.0\" — zeigt er noch auf die alte Datei?");

  // The line appears while waiting: found in the pass after it.
  pausen = 0;
  schreibe(log, "");
  // Writes the matching line during the third pause. The count staying at three proves that the
  // search right after it succeeded without a further pause.
  uhr.schlafen = [this](std::chrono::nanoseconds d) {
    jetzt += d;
    if (++pausen == 3) schreibe(log, zeile("2026-09-01T10:16:00Z", Start, "1.2.0"));
  };
  EXPECT_TRUE(AufStartWartenMit(log, "1.2.0", Frueh, 60s, uhr));
  EXPECT_EQ(pausen, 3);

  r = AufStartWarten("", "1.2.0", Frueh, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ohne Protokolldatei lässt sich der Start nicht nachweisen — VTRO_LOG_DATEI ist leer");
}

TEST_F(Startbeweis, EchteUhrFindetSofort) {
  schreibe(log, zeile("2026-09-01T10:16:00Z", Start, "1.2.0"));
  const auto vorher = std::chrono::steady_clock::now();
  EXPECT_TRUE(AufStartWarten(log, "1.2.0", Frueh, 5s));
  // 400ms is shorter than one pause of half a second, so the check passes only if the first search
  // already finds the line.
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 400ms);
}

}  // namespace
}  // namespace vtro::einrichtung
