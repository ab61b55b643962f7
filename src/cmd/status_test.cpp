// `status` against the real `run`: a waiting upload and its obstacle, the last delivery, the
// stopped service read from the state file, and the clock check on the cloud's Date header.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/testhilfe.h"
#include "certs/testcerts.h"
#include "cmd/testwelt.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;

// The path lies under the `pd` folder that Welt hands the program as ProgramData, beside
// `state.db`.
std::string statusDatei(const Welt& w) { return w.ordner / "pd/VtroConnector/status.json"; }

// Waits until the status file parses and `bedingung` holds for it.
bool warteAufStatus(const Welt& w, const std::function<bool(const json&)>& bedingung,
                    std::chrono::milliseconds hoechstens = 60s) {
  // The steady clock keeps the limit right even if the system clock is set while waiting.
  const auto ende = std::chrono::steady_clock::now() + hoechstens;
  while (std::chrono::steady_clock::now() < ende) {
    // Parsing without exceptions turns text that is not valid JSON into a discarded value, so it
    // only costs another round. `bedingung` gets a const json, on which `operator[]` needs an
    // existing key; conditions therefore check sizes before they index.
    const json j = json::parse(Lies(statusDatei(w)), nullptr, false);
    if (!j.is_discarded() && bedingung(j)) return true;
    std::this_thread::sleep_for(100ms);
  }
  // A timeout is only reported, not asserted, so that each caller can attach its own logs to the
  // failure.
  return false;
}

// `rc` follows Prozess::warte: the exit code, 128 plus the signal number, or -1 if the command had
// to be killed at the time limit.
struct Ausgabe {
  int rc;
  std::string aus, err;
};

// Runs the command to its end and returns copies of both outputs. Each call overwrites the same
// two files, so an earlier result survives only in its Ausgabe. "status" is put in front:
// {"--json"} becomes {"status", "--json"}.
Ausgabe status(const Welt& w, std::vector<std::string> args = {}) {
  args.insert(args.begin(), "status");
  Prozess p(w.umgebung, args, w.ordner / "status-err.txt", {}, false, w.ordner / "status-aus.txt");
  const int rc = p.warte(30s);
  return {rc, Lies(w.ordner / "status-aus.txt"), Lies(w.ordner / "status-err.txt")};
}

TEST(Status, WartenderUploadZustellungUndAngehaltenerDienst) {
  VTRO_BRAUCHT_PG();
  Welt w;
  // Set before the service starts, so that its first upload can already meet the refusal.
  w.cloud->Reagiere({"/v1/salden", 413, R"({"code":"zu_gross"})"});
  {
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
    // The size check comes first so that entry 0 exists. A non-empty `hindernis` shows that the
    // attempt has already failed and been recorded; the entry alone could still be waiting for its
    // first try.
    ASSERT_TRUE(warteAufStatus(w, [](const json& j) {
      return j["outbox"].size() == 1 && !j["outbox"][0]["hindernis"].get<std::string>().empty();
    })) << Lies(w.ordner / "err.txt") << Lies(statusDatei(w));

    // The exit code is 1 although the service is running: the held-up upload is enough.
    const Ausgabe a = status(w);
    EXPECT_EQ(a.rc, 1) << a.aus << a.err;
    EXPECT_NE(a.aus.find("Dienst läuft seit"), std::string::npos) << a.aus;
    EXPECT_NE(a.aus.find("Hindernis: Upload ist zu groß für die Cloud"), std::string::npos) << a.aus;
    EXPECT_NE(a.aus.find("nächster Versuch"), std::string::npos) << a.aus;

    const Ausgabe j = status(w, {"--json"});
    EXPECT_EQ(j.rc, 1);
    const json doc = json::parse(j.aus, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.aus;
    // One attempt, because the entry is still waiting for its next one when the file is read.
    EXPECT_EQ(doc["outbox"][0]["versuche"], 1);
    EXPECT_FALSE(doc["outbox"][0]["naechster_versuch"].get<std::string>().empty());
    EXPECT_EQ(doc["tor"]["offen"], true);
    EXPECT_TRUE(doc["uhr"]["abweichung_s"].is_null());  // the test cloud sends no Date yet
    // 0 means the service handled the signal and exited by itself; death by the signal would give
    // 128 + 15 = 143.
    ASSERT_EQ(p.beende(SIGTERM), 0);
  }

  // Stopped: the state file itself, the same entry, still waiting.
  const Ausgabe aus = status(w);
  EXPECT_EQ(aus.rc, 1) << aus.aus << aus.err;
  EXPECT_NE(aus.aus.find("Dienst läuft nicht"), std::string::npos) << aus.aus;
  EXPECT_NE(aus.aus.find("Hindernis: Upload ist zu groß für die Cloud"), std::string::npos) << aus.aus;

  // A fresh state, an accepting cloud: delivered, all in order.
  std::remove(w.stateDatei().c_str());
  {
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err2.txt");
    // An empty outbox alone would also hold before the first upload, so a recorded delivery is
    // required too, and a successful command poll, before `status` is expected to return 0.
    ASSERT_TRUE(warteAufStatus(w, [](const json& j) {
      return j["outbox"].empty() && !j["zustellungen"].empty() && j["kommandos"]["letzter_erfolg"].is_string();
    })) << Lies(w.ordner / "err2.txt") << Lies(statusDatei(w));
    const Ausgabe a = status(w);
    EXPECT_EQ(a.rc, 0) << a.aus << a.err;
    EXPECT_NE(a.aus.find("Zuletzt zugestellt für"), std::string::npos) << a.aus;
    EXPECT_NE(a.aus.find("Outbox: leer"), std::string::npos) << a.aus;
    ASSERT_EQ(p.beende(SIGTERM), 0);
  }
  // Stopped again, but with nothing waiting: the exit code stays 0, so the 1 after the first stop
  // came from the waiting upload and not from the service being down.
  const Ausgabe danach = status(w);
  EXPECT_EQ(danach.rc, 0) << danach.aus << danach.err;
  EXPECT_NE(danach.aus.find("Zuletzt zugestellt für"), std::string::npos) << danach.aus;
}

TEST(Status, UhrDerCloudZehnMinutenVorUndDreissigSekunden) {
  VTRO_BRAUCHT_PG();
  Welt w;
  const std::string fehler = "Systemuhr weicht stark von der Uhr der Cloud ab";
  w.cloud->NenneDatum(600s);
  {
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
    ASSERT_TRUE(warteAufZeile(w.log(), fehler)) << Lies(w.ordner / "err.txt");
    // Several polls later (2 s long-poll window) still one line.
    ASSERT_TRUE(w.cloud->WarteAufAnfragen(w.cloud->Anfragen().size() + 4, 30s));
    ASSERT_TRUE(warteAufStatus(w, [](const json& j) { return j["uhr"]["abweichung_s"].is_number(); }));
    const Ausgabe j = status(w, {"--json"});
    EXPECT_EQ(j.rc, 1) << j.err;
    const json doc = json::parse(j.aus, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.aus;
    // The tolerance of 3 s leaves room for the whole seconds of an HTTP Date header and the time
    // the request takes.
    EXPECT_NEAR(doc["uhr"]["abweichung_s"].get<double>(), 600.0, 3.0);
    ASSERT_EQ(p.beende(SIGTERM), 0);
  }
  // The maintenance commands show it: diagnose from the status file, the self-test (service
  // stopped) from its own call to the cloud.
  {
    // `diagnose` and `selftest` report the deviation but still exit with 0, unlike `status`, which
    // returned 1 for it.
    Prozess d(w.umgebung, {"diagnose"}, w.ordner / "diag-err.txt", {}, false, w.ordner / "diag-aus.txt");
    EXPECT_EQ(d.warte(60s), 0) << Lies(w.ordner / "diag-err.txt");
    const std::string aus = Lies(w.ordner / "diag-aus.txt");
    EXPECT_NE(aus.find("   Uhr: weicht "), std::string::npos) << aus;
    EXPECT_NE(aus.find("s von der Cloud ab, gemessen"), std::string::npos) << aus;
    Prozess r(w, {"rechte"}, w.ordner / "rechte.txt");
    ASSERT_EQ(r.warte(), 0) << Lies(w.ordner / "rechte.txt");
    Prozess st(w.umgebung, {"selftest"}, w.ordner / "st-err.txt", {}, false, w.ordner / "st-aus.txt");
    EXPECT_EQ(st.warte(60s), 0) << Lies(w.ordner / "st-err.txt");
    const std::string staus = Lies(w.ordner / "st-aus.txt");
    EXPECT_NE(staus.find("  Uhr:             weicht "), std::string::npos) << staus;
    EXPECT_NE(staus.find("Zeitsynchronisation"), std::string::npos) << staus;
  }

  // The log holds everything since the test began, so a size of 1 shows that repeated polls did
  // not repeat the message.
  const auto zeilenFehler = mitMsg(zeilen(Lies(w.log())), fehler);
  ASSERT_EQ(zeilenFehler.size(), 1u) << Lies(w.log());
  EXPECT_NE(zeilenFehler[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(zeilenFehler[0].find("\"abweichung_s\":"), std::string::npos);

  // Removing the log makes the search at the end see only lines of the second run.
  std::remove(w.log().c_str());
  w.cloud->NenneDatum(30s);
  {
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err2.txt");
    // The status file of the first run still says about 600 until the new service rewrites it. The
    // bound of 100 tells that old value from the new one near 30. The type is checked first
    // because the field may be null, on which `get` would throw.
    ASSERT_TRUE(warteAufStatus(w, [](const json& j) {
      return j["uhr"]["abweichung_s"].is_number() && j["uhr"]["abweichung_s"].get<std::int64_t>() < 100;
    }));
    ASSERT_EQ(p.beende(SIGTERM), 0);
  }
  // Searches for the bare word, so a clock message of other wording or level would fail the test
  // as well.
  EXPECT_EQ(Lies(w.log()).find("Systemuhr"), std::string::npos) << Lies(w.log());
}

// A damaged status file beside a running service: status says so and still shows the
// certificate; the service replaces the file on its next write.
TEST(Status, BeschaedigteStatusdateiBeimLaufendenDienst) {
  VTRO_BRAUCHT_PG();
  Welt w;
  Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
  // The file must have been written once before it can be damaged.
  ASSERT_TRUE(warteAufStatus(w, [](const json& j) { return j.contains("outbox"); })) << Lies(w.ordner / "err.txt");
  const std::string pfad = statusDatei(w);
  struct Fall {
    std::string name, erwartet;
    std::function<void()> verderben;
  };
  // The truncation has to come first: it needs the file in place, while every round ends by
  // deleting it. The other two cases clear the path themselves.
  const std::vector<Fall> faelle = {
      {"abgeschnitten", "ist beschädigt",
       [&] {
         // The text is read before the stream opens, since opening with trunc empties the file.
         // Half of a JSON object is left unclosed and cannot parse.
         const std::string t = Lies(pfad);
         std::ofstream(pfad, std::ios::trunc) << t.substr(0, t.size() / 2);
       }},
      {"Link", "symbolischer Link",
       [&] {
         std::remove(pfad.c_str());
         // The test never creates the target, so the link dangles; the expected message must be
         // about the link itself. A failing ASSERT leaves only this lambda, not the test.
         ASSERT_EQ(::symlink((w.ordner / "anderswo.json").c_str(), pfad.c_str()), 0);
       }},
      {"Ordner", "ist ein Ordner",
       [&] {
         std::remove(pfad.c_str());
         ASSERT_EQ(::mkdir(pfad.c_str(), 0700), 0);
       }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    f.verderben();
    const Ausgabe a = status(w);
    EXPECT_EQ(a.rc, 1) << a.aus << a.err;
    EXPECT_NE(a.err.find(f.erwartet), std::string::npos) << a.err;
    EXPECT_NE(a.aus.find("Client-Zertifikat: gültig bis"), std::string::npos) << a.aus;
    // Works for all three kinds of damage: a file, a directory, or a link, which is removed
    // without following it.
    std::filesystem::remove_all(pfad);
  }
  ASSERT_EQ(p.beende(SIGTERM), 0);
}

// The certificate's end of validity decides the exit status on its own.
TEST(Status, ZertifikatKurzVorDemAblauf) {
  VTRO_BRAUCHT_PG();
  Welt w;
  // `rest` is the validity left from now, `rc` the expected exit code, and `warnung` whether the
  // expiry hint must follow the day count.
  struct Fall {
    std::string name;
    std::chrono::hours rest;
    int rc;
    bool warnung;  // the thresholds of the service and of selftest: warning from 30 days, error from 7
  };
  // The extra hour keeps the day count steady while the test runs: 24 * 40 + 1 = 961 hours, and
  // 961 / 24 is 40 in whole days. Without it the rest would drop below 40 full days at once. No
  // service is started here, so the first two cases also show that its absence alone does not
  // raise the exit code.
  for (const Fall& f : {Fall{"40 Tage", std::chrono::hours(24 * 40 + 1), 0, false},
                        Fall{"20 Tage", std::chrono::hours(24 * 20 + 1), 0, true},
                        Fall{"5 Tage", std::chrono::hours(24 * 5 + 1), 1, false}}) {
    SCOPED_TRACE(f.name);
    testcerts::Vorgaben v;
    v.CN = "mandant-4711";
    v.EKU = {"clientAuth"};
    v.BisNach = f.rest;
    auto c = testcerts::Erzeuge(v);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(testcerts::Schreibe(*c, w.ordner / "kurz.crt", w.ordner / "kurz.key"));
    Welt& ww = w;
    // Only the certificate path changes; the key path still names the key from Welt.
    ww.umgebung["VTRO_CERT_DATEI"] = w.ordner / "kurz.crt";
    const Ausgabe a = status(w);
    EXPECT_EQ(a.rc, f.rc) << a.aus << a.err;
    EXPECT_NE(a.aus.find(fmt::format("(noch {} Tage)", f.rest.count() / 24)), std::string::npos) << a.aus;
    // Compares both ways: the hint must appear at 20 days and must be absent at 40 and at 5, where
    // the exit code reports the problem instead.
    EXPECT_EQ(a.aus.find(fmt::format("(noch {} Tage) — läuft bald ab, bitte bald bei uns melden\n", f.rest.count() / 24)) !=
                  std::string::npos,
              f.warnung)
        << a.aus;
  }
}

}  // namespace
}  // namespace vtro::cmd
