// The update's steps, texts and rollback against a world of recorded calls; the version rules;
// the installed program's answer to `version`.
#include "wartung/aktualisierung.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "plattform/datei.h"
#include "plattform/plattform.h"

namespace vtro::wartung {
namespace {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

// A single character rather than a string view, so it can be joined with + to the std::string
// paths below. front() needs a non-empty separator.
const char T = plattform::Trenner().front();
const std::string Prog(plattform::ProgrammDatei);
// SHA-256 of "alt", the installed file's content.
const std::string SummeAlt = "4d48fba6cf5f7d6abfb35e695f453297870a7a56568ceae968f06d04701b0047";

// Each number of the version core is expected padded with zeros to nine digits. That makes plain
// text order agree with numeric order: 1.2.0 and 1.10.0 differ first at 000000002 against
// 000000010, while unpadded text would put 1.10.0 first.
TEST(Fassungen, KernUndAelter) {
  EXPECT_EQ(kernFassung("1.10.2+abc"), "000000001.000000010.000000002");
  // Both the pre-release suffix and the metadata are dropped before padding, so an rc compares
  // equal to its release.
  EXPECT_EQ(kernFassung("1.2.0-rc1+meta"), "000000001.000000002.000000000");
  // Ten digits lose their last one, so 1234567890 and 1234567891 would give the same text.
  // Versions are told apart only by the first nine digits of a component.
  EXPECT_EQ(kernFassung("1234567890.1"), "123456789.000000001");  // cut to 9 bytes
  // An empty version becomes one zero component, not an empty text.
  EXPECT_EQ(kernFassung(""), "000000000");
  struct Fall {
    std::string neu, installiert;
    // True when `neu` has to count as older than `installiert`, which is the answer that makes the
    // update refuse without --auch-aelter.
    bool aelter;
  };
  // The row with the text for a missing installation matters because the update prints that same
  // text as the previous version. It has to answer false, or a first installation would be refused
  // as a downgrade. In the last row 1.2 pads to a proper prefix of the padded 1.2.0 and therefore
  // sorts before it.
  const Fall faelle[] = {
      {"1.2.0", "1.10.0", true},       // numeric, not textual order
      {"1.10.0", "1.2.0", false},
      {"1.2.0-rc1", "1.2.0", false},   // a suffix neither older nor newer
      {"1.2.0", "1.2.0-rc1", false},
      {"1.2.0+a", "1.2.0+b", false},   // metadata alone: equal
      {"1.1.9", "1.2.0+x", true},
      {"0.0.1", "(keine Installation gefunden)", false},
      {"0.0.1", "", false},
      {"1.2", "1.2.0", true},          // fewer components sort first
  };
  for (const auto& f : faelle) EXPECT_EQ(istAelter(f.neu, f.installiert), f.aelter) << f.neu << " gegen " << f.installiert;
}

// A world whose every step is recorded in `protokoll` and answers as the case says.
struct Fall {
  // Shown by SCOPED_TRACE with each failure, since the table runs many cases through the same
  // assertions.
  std::string name;
  Aktualisierungswahl wahl;
  // Also the world's answer to the version query until the placement has succeeded; from then on
  // `platziert` answers.
  std::string installiert = "1.1.0";           // "" : no installed file
  // Reported only while the service is not stopped. After a successful stop the world answers
  // "angehalten" instead, until a start succeeds.
  std::string zustand = "läuft";
  // Chosen by the number of the call, not by the phase. A second stop occurs only in the rollback,
  // so the next field describes the rollback's stop.
  std::optional<std::string> anhaltenFehler;   // the first stop
  std::optional<std::string> zweitesAnhaltenFehler;
  std::optional<std::string> ablegenFehler;
  // Empty makes the version query fail with an exit status instead of returning an empty text.
  std::string platziert = "1.2.0";             // what the placed file answers to `version`
  // When false, `Sicherung` stays unset in the placement's result, and the rollback has nothing to
  // rename back.
  bool sicherung = true;                       // the placement kept a backup
  std::optional<std::string> startFehler;      // the first start
  std::optional<std::string> zweiterStartFehler;
  // The proof of a start is told apart by version: 1.2.0 takes this error, another version takes
  // the next one.
  std::optional<std::string> beweisNeuFehler;
  std::optional<std::string> beweisAltFehler;
  std::optional<std::string> umbenennenFehler;
  // Only the part that differs by case. The loop builds the header itself from `installiert` and
  // the paths of the temporary folder.
  std::string ausgabe;                         // after the header lines
  // Unset means the run must succeed; set means it must fail with exactly this text.
  std::optional<std::string> fehler;
  // Compared as a whole, so a missing, extra or reordered step fails the case.
  std::vector<std::string> schritte;
};

// Holds the temporary folder and the state that the fake operations share. gtest builds a new
// object for each TEST_F, but the table tests run many cases in one object and must reset that
// state themselves.
class Aktualisierung : public ::testing::Test {
 protected:
  // The new program lies in `neu`, outside the program folder `bin`, because a start from inside
  // `bin` is refused. If the temporary folder cannot be made, the fatal assertion makes gtest skip
  // the test body.
  void SetUp() override {
    auto t = plattform::TempOrdnerAnlegen("vtro-aktual-");
    ASSERT_TRUE(t) << t.error().Text();
    tmp = *t;
    bin = tmp + T + "bin";
    ziel = bin + T + Prog;
    eigen = tmp + T + "neu" + T + Prog;
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp + T + "neu");
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test reads it.
    std::ofstream(eigen) << "neu";
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link `verweis` made
  // by one case does no harm here.
  void TearDown() override { std::filesystem::remove_all(tmp); }

  // The returned operations keep references to `f` and to the fixture, so both must outlive the
  // world. An installed file is written when the case has one, but an old one is not removed; that
  // is left to the caller.
  Aktualisierungswelt welt(const Fall& f) {
    if (!f.installiert.empty()) std::ofstream(ziel) << "alt";
    Aktualisierungswelt w;
    w.programmVerzeichnis = bin;
    w.eigeneFassung = "1.2.0";
    w.eigenerPfad = [this]() -> Ergebnis<std::string> { return eigen; };
    // One operation serves both queries. In a normal case it answers 1.1.0 before the placement
    // and 1.2.0 after it, switched by `abgelegt`.
    w.fassung = [this, &f](const std::string& p) -> Ergebnis<std::string> {
      schritte.push_back("fassung");
      EXPECT_EQ(p, ziel);
      if (!abgelegt) return f.installiert;
      if (f.platziert.empty()) return Error("vtro-connector version: Exit-Status 1");
      return f.platziert;
    };
    // Expects the folder, not the program file, as the place to be checked.
    w.ortPruefen = [this](const std::string& o) -> Status {
      schritte.push_back("ortPruefen");
      EXPECT_EQ(o, bin);
      return Ok();
    };
    w.ablegen = [this, &f]() -> Ergebnis<einrichtung::Selbstablage> {
      schritte.push_back("ablegen");
      if (f.ablegenFehler) return Error(*f.ablegenFehler);
      // Set only on success. After a failed placement the world still behaves as if the old file
      // were installed.
      abgelegt = true;
      einrichtung::Selbstablage ab;
      ab.Pfad = ziel;
      ab.Kopiert = true;
      // A fixed time stamp makes the backup's name predictable; the rename check and the expected
      // texts repeat it.
      if (f.sicherung) ab.Sicherung = ziel + ".bak-2026-01-01T00-00-00";
      return ab;
    };
    w.zustand = [this, &f]() -> Ergebnis<std::string> {
      schritte.push_back("zustand");
      return angehalten ? "angehalten" : f.zustand;
    };
    w.anhalten = [this, &f]() -> Status {
      schritte.push_back("anhalten");
      // The counter rises with each attempt, failed ones included: the first call sees 0 and takes
      // the first error, later calls take the second.
      const auto& fehler = anhaltenZahl++ == 0 ? f.anhaltenFehler : f.zweitesAnhaltenFehler;
      if (fehler) return Error(*fehler);
      angehalten = true;
      return Ok();
    };
    w.starten = [this, &f]() -> Status {
      schritte.push_back("starten");
      const auto& fehler = startZahl++ == 0 ? f.startFehler : f.zweiterStartFehler;
      if (fehler) return Error(*fehler);
      // From here the state query reports a running service again, so a rollback after a
      // successful start has to stop it first. After a failed start the flag stays set and the
      // expected lists hold no second stop.
      angehalten = false;
      return Ok();
    };
    w.startBeweisen = [this, &f](const std::string& v, std::chrono::system_clock::time_point) -> Status {
      // The version becomes part of the recorded step, which separates the proof of the new
      // program (1.2.0) from that of the restored one (1.1.0).
      schritte.push_back("beweis " + v);
      const auto& fehler = v == "1.2.0" ? f.beweisNeuFehler : f.beweisAltFehler;
      if (fehler) return Error(*fehler);
      return Ok();
    };
    // Checks the direction of the rename, from backup to program file, but moves nothing on disk.
    w.zurueckbenennen = [this, &f](const std::string& von, const std::string& nach) -> Status {
      schritte.push_back("zurueckbenennen");
      EXPECT_EQ(von, ziel + ".bak-2026-01-01T00-00-00");
      EXPECT_EQ(nach, ziel);
      if (f.umbenennenFehler) return Error(*f.umbenennenFehler);
      return Ok();
    };
    // With nothing to spare the recorded step is "aufraeumen " with a trailing blank. The tables
    // expect that form after a successful rollback and after a first installation.
    w.aufraeumen = [this](const std::string& verschont) { schritte.push_back("aufraeumen " + verschont); };
    // The returned function records its own call. Each expected list that contains "aufschieben"
    // ends in "freigeben", so the release is required on failures as well as on success.
    w.aufschieben = [this]() -> std::function<bool()> {
      schritte.push_back("aufschieben");
      return [this] {
        schritte.push_back("freigeben");
        return false;
      };
    };
    // The counter lives on the heap because the clock outlives this function, and copies of the
    // world go on counting together.
    auto sek = std::make_shared<int>(0);
    // Each reading lies 1300 ms after the previous one, so two successive readings around the stop
    // give the expected "nach 1.3 s".
    w.uhr = [sek] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1300 * (*sek)++)); };
    return w;
  }

  // `ziel` is the installed program's path and `eigen` the path of the new program that is
  // running.
  std::string tmp, bin, ziel, eigen;
  std::vector<std::string> schritte;
  bool abgelegt = false, angehalten = false;
  int anhaltenZahl = 0, startZahl = 0;
};

TEST_F(Aktualisierung, AblaeufeUndTexte) {
  // The clean-up is told the backup's bare file name, without its folder, unlike the rename, which
  // gets full paths.
  const std::string bak = "aufraeumen " + Prog + ".bak-2026-01-01T00-00-00";
  const std::string rueck = "\n  Rückrollen auf die vorige Fassung …\n";
  const std::string zurueck = "    Zurückgerollt auf " + Prog + ".bak-2026-01-01T00-00-00\n";
  const std::string kopf = "\n  Dienst wird angehalten … nach 1.3 s\n  Datei ersetzt.\n";
  // Members left out of a row keep the defaults of `Fall`: installed 1.1.0, a running service,
  // each step succeeding. Designated initializers must follow the declaration order, so a new
  // field has to be placed accordingly.
  const std::vector<Fall> faelle = {
      {.name = "bewiesen",
       .ausgabe = kopf + "  Dienst wird gestartet … gestartet.\n  Warte auf die Startzeile im Protokoll … da.\n\n"
                         "Fertig. vtro-connector läuft mit 1.2.0.\n",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "starten",
                    "beweis 1.2.0", bak, "freigeben"}},
      {.name = "aelterAbgelehnt",
       .installiert = "1.10.0",
       .fehler = "die neue Fassung \"1.2.0\" ist älter als die installierte \"1.10.0\".\n"
                 "    Wenn das Absicht ist: --auch-aelter",
       .schritte = {"ortPruefen", "fassung"}},
      {.name = "aelterErlaubtOhneDienst",
       .wahl = {.auchAelter = true, .ohneDienst = true},
       .installiert = "1.10.0",
       .ausgabe = "  Datei ersetzt.\n\nFertig. Der Dienst wurde nicht gestartet.\n",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "ablegen", "fassung", bak, "freigeben"}},
      {.name = "dieselbe",
       .installiert = "1.2.0",
       .ausgabe = "\nDieselbe Fassung ist bereits installiert — nichts zu tun.\n",
       .schritte = {"ortPruefen", "fassung"}},
      {.name = "ohneInstallation",
       .installiert = "",
       .zustand = "nicht eingerichtet",
       .sicherung = false,
       .ausgabe = "\n  Dienst: nicht eingerichtet — kein Anhalten nötig\n  Datei ersetzt.\n\n"
                  "Fertig. Der Dienst wurde nicht gestartet.\n",
       .schritte = {"aufschieben", "zustand", "ablegen", "fassung", "aufraeumen ", "freigeben"}},
      {.name = "anhaltenScheitert",
       .anhaltenFehler = "Dienst hält nicht an",
       .ausgabe = "\n  Dienst wird angehalten … \n",
       .fehler = "Dienst hält nicht an",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "freigeben"}},
      {.name = "ablegenScheitert",
       .ablegenFehler = "die neue Programmdatei konnte nicht an ihren Platz: voll",
       .ausgabe = "\n  Dienst wird angehalten … nach 1.3 s\n\n"
                  "  Die Datei konnte nicht ersetzt werden. Der Dienst zeigt noch\n"
                  "  auf die alte Fassung und lässt sich starten:\n      vtro-connector dienst starten\n",
       .fehler = "die neue Programmdatei konnte nicht an ihren Platz: voll",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "freigeben"}},
      {.name = "abgelegteDateiFalscheFassungOhneDienst",
       .wahl = {.ohneDienst = true},
       .platziert = "1.1.0",
       .ausgabe = "  Datei ersetzt.\n" + rueck + zurueck,
       .fehler = "Aktualisierung fehlgeschlagen und zurückgerollt: die abgelegte Datei meldet die Fassung "
                 "\"1.1.0\" statt \"1.2.0\"",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "ablegen", "fassung", "zurueckbenennen", "freigeben"}},
      {.name = "abgelegteDateiStumm",
       .platziert = "",
       .ausgabe = kopf + rueck + zurueck + "    Der Dienst läuft wieder mit der vorigen Fassung.\n",
       .fehler = "Aktualisierung fehlgeschlagen und zurückgerollt: die abgelegte Datei meldet keine Fassung: "
                 "vtro-connector version: Exit-Status 1",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "zustand",
                    "zurueckbenennen", "starten", "beweis 1.1.0", "aufraeumen ", "freigeben"}},
      {.name = "keineStartzeile",
       .beweisNeuFehler = "binnen 1m0s keine Startzeile in /x.log",
       .ausgabe = kopf + "  Dienst wird gestartet … gestartet.\n  Warte auf die Startzeile im Protokoll … "
                         "nicht gefunden.\n\n   binnen 1m0s keine Startzeile in /x.log\n" +
                  rueck + zurueck + "    Der Dienst läuft wieder mit der vorigen Fassung.\n",
       .fehler = "Aktualisierung fehlgeschlagen und zurückgerollt: binnen 1m0s keine Startzeile in /x.log",
       // The new program still runs: it is stopped before its file is swapped back.
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "starten",
                    "beweis 1.2.0", "zustand", "anhalten", "zurueckbenennen", "starten", "beweis 1.1.0",
                    "aufraeumen ", "freigeben"}},
      {.name = "startScheitertAltesStartetNicht",
       .startFehler = "start verweigert",
       .beweisAltFehler = "binnen 1m0s keine Startzeile",
       .ausgabe = kopf + "  Dienst wird gestartet … fehlgeschlagen.\n" + rueck + zurueck +
                  "    Der Dienst startet auch mit der alten Fassung nicht: binnen 1m0s keine Startzeile\n",
       .fehler = "start verweigert",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "starten",
                    "zustand", "zurueckbenennen", "starten", "beweis 1.1.0", "freigeben"}},
      {.name = "rueckrollenAnhaltenScheitert",
       .zweitesAnhaltenFehler = "Zeitlimit beim Anhalten",
       .beweisNeuFehler = "falsche Fassung",
       .ausgabe = kopf + "  Dienst wird gestartet … gestartet.\n  Warte auf die Startzeile im Protokoll … "
                         "nicht gefunden.\n\n   falsche Fassung\n" +
                  rueck + "    Der Dienst lässt sich nicht anhalten: Zeitlimit beim Anhalten\n",
       .fehler = "falsche Fassung",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "starten",
                    "beweis 1.2.0", "zustand", "anhalten", "freigeben"}},
      {.name = "rueckbenennenScheitert",
       .startFehler = "start verweigert",
       .umbenennenFehler = "Platte voll",
       .ausgabe = kopf + "  Dienst wird gestartet … fehlgeschlagen.\n" + rueck +
                  "    Die Sicherung lässt sich nicht zurückbenennen: Platte voll\n",
       .fehler = "start verweigert",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "starten",
                    "zustand", "zurueckbenennen", "freigeben"}},
      {.name = "keineSicherung",
       .sicherung = false,
       .startFehler = "start verweigert",
       .ausgabe = kopf + "  Dienst wird gestartet … fehlgeschlagen.\n" + rueck +
                  "    Keine Sicherung gefunden — von Hand eingreifen.\n",
       .fehler = "start verweigert",
       .schritte = {"ortPruefen", "fassung", "aufschieben", "zustand", "anhalten", "ablegen", "fassung", "starten",
                    "zustand", "freigeben"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A file left by the previous case would make "ohneInstallation" find an installation, as
    // welt() only ever writes it.
    std::filesystem::remove(ziel);
    schritte.clear();
    // The flags and counters choose the world's answers. Without this reset the second case would
    // already start with a placed file and a stopped service.
    abgelegt = angehalten = false;
    anhaltenZahl = startZahl = 0;
    std::ostringstream aus;
    const Status s = Aktualisieren(f.wahl, aus, welt(f));
    std::string kopfzeilen = "Aktualisierung\n  neu:         " + eigen + " — 1.2.0\n";
    // The checksum is constant because the world always writes "alt" and its placement never
    // touches the file. Without an installed file the whole line is absent.
    if (!f.installiert.empty()) kopfzeilen += "  installiert: " + ziel + " — SHA-256 " + SummeAlt + "\n";
    kopfzeilen += "  bisher:      " + (f.installiert.empty() ? "(keine Installation gefunden)" : f.installiert) + "\n";
    EXPECT_EQ(aus.str(), kopfzeilen + f.ausgabe);
    if (f.fehler) {
      // Fatal, because error() below has a meaning only on a failed status. It also ends the test,
      // so the remaining cases do not run.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), *f.fehler);
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
    EXPECT_EQ(schritte, f.schritte);
  }
}

// Each case breaks one condition that is checked before the installed program is asked for its
// version, and expects that neither the query nor the placement takes place.
TEST_F(Aktualisierung, FrueheAbbruecheAendernNichts) {
  // The defaults describe an update from 1.1.0 to 1.2.0 that would succeed, so a failure comes
  // from the change the case makes.
  Fall f;
  std::ofstream(ziel) << "alt";
  struct Abbruch {
    std::string name;
    std::function<void(Aktualisierungswelt&)> aendern;
    std::string fehler;
  };
  const std::vector<Abbruch> faelle = {
      {"ohneProgramData", [](Aktualisierungswelt& w) { w.programmVerzeichnis.clear(); },
       "Selbstaktualisierung gibt es nur unter Windows"},
      {"eigenerPfadUnbekannt",
       [](Aktualisierungswelt& w) { w.eigenerPfad = []() -> Ergebnis<std::string> { return Error("kein /proc"); }; },
       "eigenen Pfad nicht ermittelbar: kein /proc"},
      {"istDieInstallierte",
       [this](Aktualisierungswelt& w) {
         // Names the installed file as bin/.//program. It is the same file under different text,
         // so comparing the raw strings would miss it.
         w.eigenerPfad = [this]() -> Ergebnis<std::string> { return bin + T + "." + T + T + Prog; };
       },
       "dies IST die installierte Datei (" + ziel +
           ").\n    Zum Aktualisieren die neue .exe aus ihrem Ordner starten, nicht diese hier."},
      {"andereSchreibweise",
       [this](Aktualisierungswelt& w) {
         // Here the path reaches the installed file through a link to its folder. Tidying up the
         // text is not enough; the link has to be resolved or the files compared.
         std::filesystem::create_directory_symlink(bin, tmp + T + "verweis");
         w.eigenerPfad = [this]() -> Ergebnis<std::string> { return tmp + T + "verweis" + T + Prog; };
       },
       "dies IST die installierte Datei (" + ziel +
           ").\n    Zum Aktualisieren die neue .exe aus ihrem Ordner starten, nicht diese hier."},
      {"ausEinerSicherung",
       [this](Aktualisierungswelt& w) {
         // A backup is a different file from the installed one but lies in the program folder,
         // which is refused with a text of its own.
         std::ofstream(ziel + ".bak-2020-01-01T00-00-00") << "alt";
         w.eigenerPfad = [this]() -> Ergebnis<std::string> { return ziel + ".bak-2020-01-01T00-00-00"; };
       },
       "dies ist eine Datei im Programmordner (" + ziel +
           ".bak-2020-01-01T00-00-00).\n    Zum Aktualisieren die neue Fassung aus ihrem eigenen Ordner starten."},
      // A folder someone else could change: refused before the installed program runs.
      {"fremderOrt",
       [](Aktualisierungswelt& w) { w.ortPruefen = [](const std::string&) -> Status { return Error("fremd"); }; },
       "fremd"},
  };
  for (const auto& a : faelle) {
    SCOPED_TRACE(a.name);
    schritte.clear();
    // A named copy, so that the case can replace one operation before the run.
    Aktualisierungswelt w = welt(f);
    a.aendern(w);
    std::ostringstream aus;
    const Status s = Aktualisieren({}, aus, w);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), a.fehler);
    // The version query would run the installed program. For "fremderOrt" this shows that the
    // folder check comes before it.
    for (const auto& schritt : schritte) EXPECT_NE(schritt, "fassung");
    EXPECT_TRUE(std::find(schritte.begin(), schritte.end(), "ablegen") == schritte.end());
  }
}

// The installed program as another process: what it prints, how it ends, how long it takes.
TEST_F(Aktualisierung, FassungDesInstalliertenProgramms) {
  struct Skript {
    // `rumpf` is the body of a shell script that stands in for the installed program.
    std::string name, rumpf;
    std::optional<std::string> fassung;  // else the error
    std::string fehler;
  };
  // The first row expects the first line only, trimmed, with its metadata kept. In the second a
  // readable version does not count because the exit status is 3. In the third a control sequence
  // inside the line makes it unreadable. The last script uses exec, so the sleeping process is the
  // started one itself and no child of a shell is left behind.
  const std::vector<Skript> faelle = {
      {"sauber", "printf '  1.1.0+abc \\n  vtro_ext-Schema: 1.4.0\\n'", "1.1.0+abc", ""},
      {"scheitert", "echo 1.1.0; exit 3", std::nullopt, Prog + " version: Exit-Status 3"},
      {"wirr", "printf '1.1\\033[2J\\n'", std::nullopt, Prog + " version: keine lesbare Fassungsangabe"},
      {"leer", "true", std::nullopt, Prog + " version: keine lesbare Fassungsangabe"},
      // Floods standard output: read to its end, capped, the first line still counts.
      {"flut", "echo 1.1.0; head -c 20000000 /dev/zero | tr '\\0' x", "1.1.0", ""},
      {"haengt", "exec sleep 60", std::nullopt, Prog + " version: keine Antwort binnen 10s — abgebrochen"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::filesystem::remove(ziel);
    std::ofstream(ziel) << "#!/bin/sh\n" << f.rumpf << "\n";
    // The new file has no execute permission by default, and without it the script could not be
    // started.
    std::filesystem::permissions(ziel, std::filesystem::perms::owner_all);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fassungLesen(ziel);
    // The hanging script would sleep for 60 s. Staying under 13 s, the limit of 10 s plus some
    // room, shows that it is broken off and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(13));
    if (f.fassung) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *f.fassung);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), f.fehler);
    }
  }
  // A program that cannot be started at all. The error begins with the file's bare name and the
  // arguments; the rest depends on the system, so only the beginning is compared.
  auto fehlt = programmFragen(tmp + T + "fehlt", {"version", "-x"});
  ASSERT_FALSE(fehlt);
  EXPECT_TRUE(fehlt.error().Text().starts_with("fehlt version -x: ")) << fehlt.error().Text();
}

}  // namespace
}  // namespace vtro::wartung
