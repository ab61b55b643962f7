/*
 * Tests the logger from the formatted JSON line down to the rotated file on disk. The format tests
 * mostly send records through a Logger into an in-memory sink and compare the resulting text; the
 * file tests open a log with NeuMit in a fresh temporary folder and mostly write through its
 * Rotierer directly, so that the byte counts are the test's own. Time comes from a clock set by
 * hand, which makes day changes and the names of rotated files predictable. Local time depends on
 * the process-wide TZ variable, so a test that changes the zone has to put Berlin back.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "dateirechte/dateirechte.h"
#include "geheim/geheim.h"
#include "testhilfe/dateien.h"

using namespace vtro;
using namespace vtro::logging;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// German local time with its daylight-saving rule, independent of the machine's zone data.
constexpr const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Changes the zone for the whole process. tzset makes the C library take over the new value at
// once, since not every local-time function rereads TZ by itself.
void Zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}
// The comma expression runs Zone during static initialisation, so Berlin also holds for tests that
// never set a zone themselves.
const bool zoneGesetzt = (Zone(Berlin), true);

// Turns a wall-clock time in the current zone into a time point. The result depends on the last
// Zone call, so the zone has to be set first.
Zeitpunkt Lokal(int j, int mo, int t, int h, int mi, int s, long ns = 0) {
  std::tm tm{};
  tm.tm_year = j - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = t;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime apply the zone's daylight-saving rule: in Berlin a January time gets +01:00 and
  // a July time +02:00.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(ns);
}

// Collects records in memory; can be told to refuse them.
class Sammler : public Ausgabe {
 public:
  basis::Status Write(std::string_view satz) override {
    // Text and counter change under one lock, so a record is appended whole. The tests read both
    // fields without it, once logging is done.
    std::lock_guard l(mu);
    if (verweigern) return basis::Error("verweigert");
    text.append(satz);
    ++aufrufe;
    return basis::Ok();
  }
  std::mutex mu;
  std::string text;
  int aufrufe = 0;
  bool verweigern = false;
};

// A clock that stands still until Stellen moves it, so each record's time and each rotated file's
// name is known in advance.
class FesteUhr {
 public:
  explicit FesteUhr(Zeitpunkt t) : t_(t.time_since_epoch().count()) {}
  void Stellen(Zeitpunkt t) { t_ = t.time_since_epoch().count(); }
  // The returned function holds a pointer to this object, so the clock must outlive whatever logs
  // with it; the tests therefore declare it before the logger.
  Uhr uhr() {
    return [this] { return Zeitpunkt(Zeitpunkt::duration(t_.load())); };
  }

 private:
  std::atomic<Zeitpunkt::rep> t_;
};

using ::vtro::testhilfe::Lies;

// A set makes the comparison independent of the order in which the directory is listed. Subfolders
// appear in it too.
std::set<std::string> Namen(const std::string& dir) {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
  return n;
}

class Protokolldatei : public ::testing::Test {
 protected:
  void SetUp() override {
    Zone(Berlin);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char muster[] = "/tmp/vtro-log-XXXXXX";
    ASSERT_NE(mkdtemp(muster), nullptr);
    dir = muster;
    // Only dir exists so far. The logs folder is left for NeuMit to create, unless a test makes it
    // first.
    logs = dir + "/logs";
    pfad = logs + "/connector.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns the closer as a Rotierer, so that a test can write raw bytes without the JSON around
  // them. The shared pointer keeps the rotator alive after p is gone; the cast gives null if the
  // closer is of another type.
  std::shared_ptr<Rotierer> Oeffnen(std::int64_t mib, std::int64_t dateien, FesteUhr& uhr) {
    Umgebung u;
    u.jetzt = uhr.uhr();
    auto p = NeuMit("info", pfad, mib, dateien, u);
    EXPECT_TRUE(p) << p.error().Text();
    return std::dynamic_pointer_cast<Rotierer>(p->schliesser);
  }

  std::string dir, logs, pfad;
};

}  // namespace

TEST(Format, ZeileByteGenau) {
  Zone(Berlin);
  auto aus = std::make_shared<Sammler>();
  const Zeitpunkt t = Lokal(2025, 3, 1, 0, 0, 7, 120000000);
  Logger log(aus, Stufe::Debug, [t] { return t; });
  const std::string steuer = std::string("a\tb\"c\\d\n\r\x01\x1f\x7f") + "\xff" + "x\xe2\x82" +
                             "\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd";
  // Durations come out as a count of nanoseconds, so 1500ms gives 1500000000. The value of "gross"
  // is the largest 64-bit number and would not fit a signed type; the last key shows that keys are
  // escaped like values.
  log.Warn("Prüfung <ok> & „fertig“", {{"text", steuer},
                                          {"periode", std::string("2025-02")},
                                          {"versuche", 3},
                                          {"klein", -42L},
                                          {"gross", std::uint64_t{18446744073709551615ULL}},
                                          {"pausiert", true},
                                          {"neu", false},
                                          {"fehler", basis::Error("Outbox: kaputt \"x\"")},
                                          {"wartezeit", 1500ms},
                                          {"dauer", 3ns},
                                          {"zugestellt", Lokal(2025, 7, 14, 13, 5, 9)},
                                          {"alter_h", 2.5},
                                          {"rund", 3.0},
                                          {"winzig", 1e-7},
                                          {"schl\xc3\xbcssel\t", "v"}});
  EXPECT_EQ(aus->text,
            "{\"time\":\"2025-03-01T00:00:07.12+01:00\",\"level\":\"WARN\",\"msg\":\"Prüfung <ok> & „fertig“\","
            "\"text\":\"a\\tb\\\"c\\\\d\\n\\r\\u0001\\u001f\x7f\\ufffdx\\ufffd\\ufffd\\u2028\\u2029\xef\xbf\xbd\","
            "\"periode\":\"2025-02\",\"versuche\":3,\"klein\":-42,\"gross\":18446744073709551615,"
            "\"pausiert\":true,\"neu\":false,\"fehler\":\"Outbox: kaputt \\\"x\\\"\",\"wartezeit\":1500000000,"
            "\"dauer\":3,\"zugestellt\":\"2025-07-14T13:05:09+02:00\",\"alter_h\":2.5,\"rund\":3,"
            "\"winzig\":1e-7,\"schlüssel\\t\":\"v\"}\n");
  // The line and its newline arrive in a single Write, so a sink may treat one call as one record.
  EXPECT_EQ(aus->aufrufe, 1);
}

// No caller can log a secret: the message and every text attribute pass the redaction, at
// every level.
TEST(Format, KeinGeheimnisInEinerZeile) {
  Zone(Berlin);
  // Remembered secrets outlive a single test. Clearing them before and after keeps this test and
  // the later ones independent of each other.
  geheim::AllesVergessen();
  geheim::Merken("Dienst-Geheim-42");
  auto aus = std::make_shared<Sammler>();
  const Zeitpunkt t = Lokal(2025, 3, 1, 0, 0, 7);
  Logger log(aus, Stufe::Debug, [t] { return t; });
  // Covers both ways to be masked: the remembered word, in the message and in "roh", and passwords
  // that were never remembered but stand in a known form, after password= (quoted, with a blank
  // inside) or between colon and @ in a URL.
  log.Debug("Anmeldung mit Dienst-Geheim-42", {{"dsn", "host=h password='a b' user=u"},
                                               {"fehler", basis::Error("kein Zugang: postgres://u:pw@h/db")},
                                               {"roh", std::string("x=Dienst-Geheim-42")}});
  geheim::AllesVergessen();
  EXPECT_EQ(aus->text,
            "{\"time\":\"2025-03-01T00:00:07+01:00\",\"level\":\"DEBUG\",\"msg\":\"Anmeldung mit ***\","
            "\"dsn\":\"host=h password=*** user=u\",\"fehler\":\"kein Zugang: postgres://u:***@h/db\","
            "\"roh\":\"x=***\"}\n");
}

TEST(Format, ZeitMitBruchteilUndVersatz) {
  // POSIX zone strings count westwards, so their sign is the reverse of the printed offset: EST5
  // prints -05:00 and IST-5:30 prints +05:30. Trailing zeros of the fraction are dropped, and a
  // zero offset prints Z.
  struct Fall {
    const char* zone;
    long ns;
    const char* erwartet;
  } faelle[] = {
      {Berlin, 0, "2025-01-15T10:20:30+01:00"},
      {Berlin, 500000000, "2025-01-15T10:20:30.5+01:00"},
      {Berlin, 123456789, "2025-01-15T10:20:30.123456789+01:00"},
      {Berlin, 1000, "2025-01-15T10:20:30.000001+01:00"},
      {"UTC0", 0, "2025-01-15T10:20:30Z"},
      {"EST5", 10, "2025-01-15T10:20:30.00000001-05:00"},
      {"IST-5:30", 0, "2025-01-15T10:20:30+05:30"},
  };
  for (const auto& f : faelle) {
    // Has to come before Lokal, so that the time is built and printed in the same zone; that is
    // why each row shows 10:20:30.
    Zone(f.zone);
    EXPECT_EQ(ZeitText(Lokal(2025, 1, 15, 10, 20, 30, f.ns)), f.erwartet) << f.zone;
  }
  // The case below needs Berlin again: one second before the epoch plus 250 ms is 00:59:59.25 at
  // +01:00.
  Zone(Berlin);
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(ZeitText(std::chrono::system_clock::from_time_t(-1) + 250ms), "1970-01-01T00:59:59.25+01:00");
}

TEST(Format, StufenUndFilter) {
  // Case and surrounding white space do not matter; an empty or unknown word, "fatal" included,
  // falls back to Info. The last column is true where Info records pass, so for Debug and Info.
  struct Fall {
    const char* wort;
    Stufe stufe;
    bool info;
  } faelle[] = {
      {"debug", Stufe::Debug, true},  {" DEBUG\t", Stufe::Debug, true}, {"info", Stufe::Info, true},
      {"", Stufe::Info, true},        {"laut", Stufe::Info, true},      {"Warn", Stufe::Warn, false},
      {"warning", Stufe::Warn, false}, {"ERROR ", Stufe::Error, false}, {"fatal", Stufe::Info, true},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(parseLevel(f.wort), f.stufe) << f.wort;
    EXPECT_EQ(SchreibtInfo(f.wort), f.info) << f.wort;
  }
  auto aus = std::make_shared<Sammler>();
  // No clock is passed here, so the time is unpredictable and the checks below look only at the
  // text from "level" on.
  Logger log(aus, parseLevel("warn"));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(aus->aufrufe, 2);
  EXPECT_NE(aus->text.find("\"level\":\"WARN\",\"msg\":\"w\"}\n"), std::string::npos);
  EXPECT_NE(aus->text.find("\"level\":\"ERROR\",\"msg\":\"e\"}\n"), std::string::npos);
  EXPECT_FALSE(log.Aktiv(Stufe::Info));
  Logger().Error("verschluckt");  // a default logger discards without failing
}

TEST_F(Protokolldatei, GroesseGenauAnDerGrenze) {
  FesteUhr uhr(Lokal(2025, 3, 1, 12, 0, 0));
  auto r = Oeffnen(1, 7, uhr);
  ASSERT_TRUE(r);
  // 1048566 bytes here and 10 more below make exactly 1 MiB, the limit given to Oeffnen.
  ASSERT_TRUE(r->Write(std::string(1048576 - 10, 'a')));
  ASSERT_TRUE(r->Write(std::string(10, 'b')));  // exactly 1 048 576 bytes: stays
  EXPECT_EQ(Namen(logs), std::set<std::string>{"connector.log"});
  EXPECT_EQ(fs::file_size(pfad), 1048576u);

  // Moves the clock within the same day, so that only size can cause the rotation and the new name
  // shows the time of rotating, not of opening.
  uhr.Stellen(Lokal(2025, 3, 1, 12, 0, 5));
  ASSERT_TRUE(r->Write("c"));  // one byte more: rotates first
  EXPECT_EQ(Namen(logs), (std::set<std::string>{"connector.log", "connector-2025-03-01T12-00-05.log"}));
  EXPECT_EQ(Lies(pfad), "c");
  EXPECT_EQ(fs::file_size(logs + "/connector-2025-03-01T12-00-05.log"), 1048576u);
  // A second rotation within the same second keeps the first rotated file.
  ASSERT_TRUE(r->Write(std::string(1048576, 'd')));
  // The file held one byte, and 1 + 1048576 exceeds the limit, so "c" is moved away. The name for
  // 12-00-05 is already taken, hence the suffix _1.
  EXPECT_EQ(Lies(logs + "/connector-2025-03-01T12-00-05_1.log"), "c");
  EXPECT_EQ(fs::file_size(logs + "/connector-2025-03-01T12-00-05.log"), 1048576u);
  ASSERT_TRUE(r->Close());

  // A record larger than the limit does not rotate an empty file.
  fs::remove_all(logs);
  r = Oeffnen(1, 7, uhr);
  ASSERT_TRUE(r->Write(std::string(2 << 20, 'e')));
  EXPECT_EQ(Namen(logs).size(), 1u);
  ASSERT_TRUE(r->Close());

  // A continued file brings its size along: 6 bytes to the limit, a 7-byte record rotates.
  std::ofstream(pfad, std::ios::trunc) << std::string(1048570, 'x');
  // The clock is set before opening, so no day change lies between opening and writing and only
  // size can rotate.
  uhr.Stellen(Lokal(2025, 3, 2, 8, 0, 0));
  r = Oeffnen(1, 7, uhr);
  // 1048570 + 6 is exactly 1048576 and still fits; the single byte written next is the one that
  // rotates.
  ASSERT_TRUE(r->Write("123456"));
  EXPECT_EQ(Namen(logs).size(), 1u);
  ASSERT_TRUE(r->Write("7"));
  EXPECT_EQ(Namen(logs).size(), 2u);
}

TEST_F(Protokolldatei, MitternachtRotiertAuchKleineDatei) {
  FesteUhr uhr(Lokal(2025, 3, 1, 23, 59, 58));
  // With a limit of 10 MiB these few bytes can rotate only through the change of day.
  auto r = Oeffnen(10, 7, uhr);
  ASSERT_TRUE(r->Write("vorher\n"));
  uhr.Stellen(Lokal(2025, 3, 1, 23, 59, 59, 999999999));
  ASSERT_TRUE(r->Write("noch heute\n"));
  EXPECT_EQ(Namen(logs).size(), 1u);
  uhr.Stellen(Lokal(2025, 3, 2, 0, 0, 7));
  ASSERT_TRUE(r->Write("morgen\n"));
  // The rotated file bears the time of the first write after midnight, although its content is
  // from the day before.
  EXPECT_EQ(Lies(logs + "/connector-2025-03-02T00-00-07.log"), "vorher\nnoch heute\n");
  EXPECT_EQ(Lies(pfad), "morgen\n");
}

TEST_F(Protokolldatei, AufraeumenBehaeltDieNeuestenUndSchontFremdes) {
  fs::create_directories(logs + "/connector-2000-01-01T00-00-00.log");  // a folder never counts
  // Seven dated files and connector-backup.log count for the cleanup; the .txt file and the one
  // with another prefix do not. The folder above bears the oldest date, so it would be the first
  // to go if folders counted.
  const std::vector<std::string> alt = {
      "connector-2025-01-01T00-00-00.log", "connector-2025-01-02T00-00-00.log", "connector-2025-01-03T00-00-00.log",
      "connector-2025-01-04T00-00-00.log", "connector-2025-01-05T00-00-00.log", "connector-2025-01-06T00-00-00.log",
      "connector-2025-01-07T00-00-00.log", "connector-backup.log",              "connector-notes.txt",
      "anderes-2020-01-01T00-00-00.log"};
  for (const auto& n : alt) std::ofstream(logs + "/" + n) << n;
  FesteUhr uhr(Lokal(2025, 3, 1, 9, 0, 0));
  // Limit 0 means 10 MiB and retention -3 means 7.
  auto r = Oeffnen(0, -3, uhr);
  // The two extra names are the folder and the newly created connector.log.
  EXPECT_EQ(Namen(logs).size(), alt.size() + 2) << "no cleanup at start";

  ASSERT_TRUE(r->Write(std::string(1 << 20, 'a')));
  ASSERT_TRUE(r->Write(std::string(9 << 20, 'b')));  // exactly 10 MiB
  // Eight candidates already exceed the retention of 7, yet nothing is deleted: neither opening
  // nor a write that fits cleans up.
  EXPECT_EQ(Namen(logs).size(), alt.size() + 2);
  uhr.Stellen(Lokal(2025, 3, 1, 9, 30, 0));
  ASSERT_TRUE(r->Write("x"));
  // Rotated now: 7 dated + backup + the new one = 9 candidates → the two oldest go.
  EXPECT_EQ(Namen(logs), (std::set<std::string>{"connector.log", "connector-2000-01-01T00-00-00.log",
                                                "connector-2025-01-03T00-00-00.log",
                                                "connector-2025-01-04T00-00-00.log",
                                                "connector-2025-01-05T00-00-00.log",
                                                "connector-2025-01-06T00-00-00.log",
                                                "connector-2025-01-07T00-00-00.log", "connector-backup.log",
                                                "connector-2025-03-01T09-30-00.log", "connector-notes.txt",
                                                "anderes-2020-01-01T00-00-00.log"}));
}

TEST_F(Protokolldatei, NachCloseScheitertJedesSchreiben) {
  FesteUhr uhr(Lokal(2025, 3, 1, 9, 0, 0));
  auto r = Oeffnen(1, 7, uhr);
  ASSERT_TRUE(r->Write("eins\n"));
  ASSERT_TRUE(r->Close());
  uhr.Stellen(Lokal(2025, 3, 2, 9, 0, 0));  // even a day change reopens nothing
  auto s = r->Write("zwei\n");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(ErrGeschlossen));
  EXPECT_EQ(Lies(pfad), "eins\n");
  // A change of day would rotate an open file; after Close no second file appears.
  EXPECT_EQ(Namen(logs).size(), 1u);
}

// Rotation under a reader and with two writing threads: rotation_test.cpp (both builds).

TEST_F(Protokolldatei, RechteAufOrdnerUndNeuerDatei) {
  FesteUhr uhr(Lokal(2025, 3, 1, 9, 0, 0));
  auto r = Oeffnen(1, 7, uhr);
  EXPECT_TRUE(dateirechte::Pruefen(logs));
  EXPECT_TRUE(dateirechte::Pruefen(pfad));
  struct stat st {};
  ASSERT_EQ(stat(pfad.c_str(), &st), 0);
  // The mask drops the group digit, so this line settles only that the owner may read and write
  // and that others may do nothing.
  EXPECT_EQ(st.st_mode & 0707, 0600u);
  // Rotation re-protects the folder; the fresh file is protected again.
  chmod(logs.c_str(), 0755);
  // Puts the next write on another day, so that it does more than append and the folder opened up
  // by chmod is protected again.
  uhr.Stellen(Lokal(2025, 3, 2, 9, 0, 0));
  ASSERT_TRUE(r->Write("x"));
  EXPECT_TRUE(dateirechte::Pruefen(logs));
  EXPECT_TRUE(dateirechte::Pruefen(pfad));
  ASSERT_TRUE(r->Close());

  // An existing file is appended to without touching its rights.
  chmod(pfad.c_str(), 0644);
  r = Oeffnen(1, 7, uhr);
  ASSERT_TRUE(r->Write("y"));
  ASSERT_EQ(stat(pfad.c_str(), &st), 0);
  // Here the full mask is used, because the mode set by hand has to survive unchanged. The clock
  // has not moved, so "y" lands behind "x" in the same file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Lies(pfad), "xy");
}

TEST_F(Protokolldatei, FehlerBeimOeffnen) {
  Umgebung u;
  // The log folder's parent is a file.
  std::ofstream(dir + "/datei") << "x";
  auto p = NeuMit("info", dir + "/datei/logs/connector.log", 1, 7, u);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "Protokollverzeichnis: Verzeichnis " + dir + "/datei/logs nicht anlegbar: ein Teil des Pfades ist kein Ordner");

  // A link in place of the log file is never followed.
  fs::create_directories(logs);
  const std::string fremd = dir + "/fremd.txt";
  // The target gets content of its own, so that an append or truncation through the link would
  // show in the comparison below.
  std::ofstream(fremd) << "unberührt";
  ASSERT_EQ(symlink(fremd.c_str(), pfad.c_str()), 0);
  p = NeuMit("info", pfad, 1, 7, u);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "Protokolldatei " + pfad + " nicht öffenbar: " + pfad +
                                  " ist ein symbolischer Link — der Connector folgt keinem Link; erwartet ist die "
                                  "Datei oder das Verzeichnis selbst");
  EXPECT_EQ(Lies(fremd), "unberührt");

  // A folder in place of the log file.
  fs::remove(pfad);
  fs::create_directories(pfad);
  p = NeuMit("info", pfad, 1, 7, u);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "Protokolldatei " + pfad + " nicht öffenbar: ist ein Ordner, keine Datei");

  // A FIFO in its place must not hang the start.
  fs::remove(pfad);
  // Opening a FIFO for writing normally blocks until someone reads from it. Nobody does here, so a
  // plain open would never return.
  ASSERT_EQ(mkfifo(pfad.c_str(), 0600), 0);
  p = NeuMit("info", pfad, 1, 7, u);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Text().starts_with("Protokolldatei " + pfad + " nicht öffenbar: ")) << p.error().Text();
}

TEST_F(Protokolldatei, NeuMitKonsoleOderOhneDatei) {
  auto konsole = std::make_shared<Sammler>();
  Umgebung u;
  FesteUhr uhr(Lokal(2025, 3, 1, 9, 0, 0));
  u.jetzt = uhr.uhr();
  u.stderrAusgabe = konsole;

  // A path of blanks: standard error only, a closer that does nothing.
  auto p = NeuMit("debug", "   ", 1, 7, u);
  ASSERT_TRUE(p);
  p->log.Debug("nur Konsole");
  EXPECT_EQ(konsole->text, "{\"time\":\"2025-03-01T09:00:00+01:00\",\"level\":\"DEBUG\",\"msg\":\"nur Konsole\"}\n");
  // A closer exists even without a log file, so the caller can close in the same way in both
  // cases.
  EXPECT_TRUE(p->schliesser->Close());
  EXPECT_FALSE(fs::exists(dir + "/   "));

  // Without a console: the file alone.
  konsole->text.clear();
  p = NeuMit("info", pfad, 1, 7, u);
  ASSERT_TRUE(p);
  p->log.Info("nur Datei");
  // Setting stderrAusgabe is not enough: with a log file, the console gets its copy only when
  // konsole is true as well.
  EXPECT_EQ(konsole->text, "");
  EXPECT_NE(Lies(pfad).find("nur Datei"), std::string::npos);
  ASSERT_TRUE(p->schliesser->Close());

  // With a console: file first, then console; a record the file refuses stays off the console.
  u.konsole = true;
  p = NeuMit("info", pfad, 1, 7, u);
  ASSERT_TRUE(p);
  p->log.Info("beides", {{"n", 1}});
  EXPECT_EQ(konsole->text, "{\"time\":\"2025-03-01T09:00:00+01:00\",\"level\":\"INFO\",\"msg\":\"beides\",\"n\":1}\n");
  // The file still holds the line "nur Datei" from before, so only its end is compared. Both
  // outputs get the same bytes.
  EXPECT_TRUE(Lies(pfad).ends_with(konsole->text));
  // Closing is how the test makes the file refuse the next record.
  ASSERT_TRUE(p->schliesser->Close());
  p->log.Info("danach");
  EXPECT_EQ(konsole->text.find("danach"), std::string::npos);
  EXPECT_EQ(Lies(pfad).find("danach"), std::string::npos);
}

