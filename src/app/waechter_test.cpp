// The watch over certificate and clock: the thresholds, "once a day" / "once an hour" on an
// injected clock, and the cloud client's reading of the Date header.
#include "app/waechter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "app/testhilfe.h"
#include "basis/kontext.h"
#include "certs/testcerts.h"

namespace vtro::app {
namespace {

using namespace std::chrono_literals;

// Writes a client certificate and its key into the folder and returns the certificate's path for
// the watch to read. rest counts from the moment of creation, so a negative value gives a
// certificate whose end has already passed.
std::string zertifikatMitRest(const test::Ordner& o, std::chrono::seconds rest) {
  testcerts::Vorgaben v;
  v.CN = "mandant-4711";
  v.EKU = {"clientAuth"};
  v.AbVor = std::chrono::hours(24 * 300);
  v.BisNach = rest;
  auto a = testcerts::Erzeuge(v);
  EXPECT_TRUE(a) << a.error().Text();
  const std::string pfad = o / "client.crt";
  EXPECT_TRUE(testcerts::Schreibe(*a, pfad, o / "client.key"));
  return pfad;
}

// Each case gets its own folder, log and clock, so the counts of log lines start at zero. The
// checks run at 0 h, again at 0 h, at 23 h and at 24 h on the injected clock; only the first and
// the last may read the certificate and log.
TEST(Zertifikatswache, SchwellenUndEinmalTaeglich) {
  struct Fall {
    std::string name;
    std::chrono::seconds rest;
    std::string warn, error;  // expected msg at that level, "" for none
    std::int64_t tage;
  };
  // The extra hour keeps the count of whole days stable: certificate times have whole seconds and
  // the clock is read before the certificate is made, so exactly 20 days could come out just short
  // and count as 19.
  const std::vector<Fall> faelle = {
      {"40 Tage", std::chrono::hours(24 * 40) + 1h, "", "", 40},
      {"20 Tage", std::chrono::hours(24 * 20) + 1h, "Client-Zertifikat läuft bald ab", "", 20},
      {"5 Tage", std::chrono::hours(24 * 5) + 1h, "", "Client-Zertifikat läuft in wenigen Tagen ab", 5},
      {"abgelaufen", -std::chrono::hours(24), "", "Client-Zertifikat ist abgelaufen", -1},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    test::Ordner o;
    test::Protokoll p;
    auto uhr = std::make_shared<TestUhr>(std::chrono::system_clock::now());
    Waechter w(p.Logger(), uhr, zertifikatMitRest(o, f.rest));

    w.ZertifikatTaeglich();
    w.ZertifikatTaeglich();  // same day: no second check
    // 23 h after the first check the day is not yet full. The further hour below brings the gap to
    // exactly 24 h, which must already count as a day old.
    uhr->Vorstellen(23h);
    w.ZertifikatTaeglich();
    // A case names at most one of the two texts, so msg is the expected line whatever its level,
    // and empty when the check must stay silent.
    const std::string msg = f.warn.empty() ? f.error : f.warn;
    const std::size_t erwartet = msg.empty() ? 0 : 1;
    if (!msg.empty()) {
      // An ASSERT, because the next line reads element 0 and needs it to exist.
      ASSERT_EQ(p.Mit(msg).size(), erwartet) << ::testing::PrintToString(p.Zeilen());
      const std::string z = p.Mit(msg)[0];
      EXPECT_NE(z.find(f.warn.empty() ? "\"level\":\"ERROR\"" : "\"level\":\"WARN\""), std::string::npos) << z;
      EXPECT_NE(z.find(fmt::format("\"tage_uebrig\":{}", f.tage)), std::string::npos) << z;
      EXPECT_NE(z.find("\"gueltig_bis\":\""), std::string::npos) << z;
      EXPECT_NE(z.find("vtro-connector csr"), std::string::npos) << z;
      EXPECT_NE(z.find("vtro-connector zertifikat-einlegen"), std::string::npos) << z;
    } else {
      // With 40 days left the check must add no line at any level, not merely no WARN or ERROR.
      EXPECT_TRUE(p.Zeilen().empty()) << ::testing::PrintToString(p.Zeilen());
    }
    // The next day brings the next check and its line.
    uhr->Vorstellen(1h);
    // The remaining days are now about 39, 19, 4 and -2, so each case is still in its first level
    // and the same message must come a second time.
    w.ZertifikatTaeglich();
    if (!msg.empty()) {
      EXPECT_EQ(p.Mit(msg).size(), 2u);
    }

    // The finding is kept even when nothing was logged. kritisch goes with the ERROR cases only:
    // true for 5 days and for expired, false for 20 days although that one warns.
    const ZertifikatBefund b = w.Zertifikat();
    ASSERT_TRUE(b.gueltigBis.has_value());
    EXPECT_EQ(b.kritisch, !f.error.empty());
  }
}

// A certificate that cannot be read leaves its end unknown, and the watch itself logs nothing
// about it.
TEST(Zertifikatswache, UnlesbaresZertifikatMachtDenAblaufUnbekannt) {
  struct Fall {
    std::string name, inhalt;
    bool anlegen;
  };
  // Three ways to fail: no file at all, a file without a PEM frame, and a frame that opens but
  // never closes.
  for (const Fall& f : {Fall{"fehlt", "", false}, Fall{"kein PEM", "kaputt\n", true},
                        Fall{"abgeschnitten", "-----BEGIN CERTIFICATE-----\nMIIB\n", true}}) {
    SCOPED_TRACE(f.name);
    test::Ordner o;
    test::Protokoll p;
    if (f.anlegen) {
      std::FILE* d = std::fopen((o / "client.crt").c_str(), "w");
      ASSERT_NE(d, nullptr);
      std::fputs(f.inhalt.c_str(), d);
      std::fclose(d);
    }
    Waechter w(p.Logger(), std::make_shared<TestUhr>(std::chrono::system_clock::now()), o / "client.crt");
    w.ZertifikatTaeglich();
    // geprueft must be true here: together with the unset end it tells "tried, but unreadable"
    // from "no check has run yet".
    EXPECT_TRUE(w.Zertifikat().geprueft);
    EXPECT_FALSE(w.Zertifikat().gueltigBis.has_value());
    EXPECT_TRUE(p.Zeilen().empty());
  }
}

// The empty path leaves the certificate out, so each line in the log comes from the clock
// comparison. The injected clock stands still until it is moved, which puts the first calls all
// within one hour.
TEST(Uhrwache, SchwellenUndHoechstensStuendlich) {
  test::Protokoll p;
  auto uhr = std::make_shared<TestUhr>(std::chrono::system_clock::now());
  Waechter w(p.Logger(), uhr, "");
  const std::string warn = "Systemuhr weicht von der Uhr der Cloud ab";
  const std::string fehler = "Systemuhr weicht stark von der Uhr der Cloud ab";

  w.UhrVergleich(30s);
  w.UhrVergleich(-120s);  // exactly 2 minutes: still fine
  EXPECT_TRUE(p.Zeilen().empty());
  // The skew is stored with its sign even when it is too small to be logged.
  EXPECT_EQ(w.Uhrzeit().abweichungS, -120);

  // Only the first of the two is logged, so the line carries -180 and not the later -200.
  w.UhrVergleich(-180s);
  w.UhrVergleich(-200s);
  ASSERT_EQ(p.Mit(warn).size(), 1u);
  EXPECT_NE(p.Mit(warn)[0].find("\"abweichung_s\":-180"), std::string::npos);
  // Worse within the same hour: the ERROR still comes, once.
  for (int i = 0; i < 5; ++i) w.UhrVergleich(600s);
  ASSERT_EQ(p.Mit(fehler).size(), 1u);
  EXPECT_NE(p.Mit(fehler)[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(p.Mit(fehler)[0].find("\"abweichung_s\":600"), std::string::npos);
  EXPECT_NE(p.Mit(fehler)[0].find("Zeitsynchronisation"), std::string::npos);
  EXPECT_TRUE(w.Uhrzeit().kritisch);

  // The ERROR is still muted at 59 minutes and comes again at exactly 60.
  uhr->Vorstellen(59min);
  w.UhrVergleich(600s);
  EXPECT_EQ(p.Mit(fehler).size(), 1u);
  uhr->Vorstellen(1min);
  w.UhrVergleich(600s);
  EXPECT_EQ(p.Mit(fehler).size(), 2u);
  // The WARN's hour is over too, but a skew of 600 s is logged as ERROR alone, so no second WARN
  // appears.
  EXPECT_EQ(p.Mit(warn).size(), 1u);
}

// The client reads the cloud's Date header; a missing or unreadable one leaves no skew.
TEST(Uhrabweichung, DerClientLiestDenDateKopf) {
  test::Ordner o;
  auto tls = test::StarteTlsCloud(o.Pfad());
  struct Fall {
    std::string name;
    std::optional<std::chrono::seconds> versatz;
    std::string roh;
    std::optional<std::int64_t> erwartet;
  };
  const std::vector<Fall> faelle = {
      {"10 Minuten vor", 600s, "", 600},
      {"30 s nach", -30s, "", -30},
      {"ohne Date", std::nullopt, "", std::nullopt},
      {"unlesbar", std::nullopt, "gestern irgendwann", std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    tls.cloud->NenneDatum(f.versatz, f.roh);
    auto client = tls.NeuerClient();
    // A new client per case knows no skew before its first answer, so the value read below can
    // only stem from this case's header.
    EXPECT_FALSE(client->Uhrabweichung().has_value());
    auto r = client->PollCommands(basis::Kontext::Hintergrund(), 0, 1);
    ASSERT_TRUE(r) << r.error().Text();
    const auto a = client->Uhrabweichung();
    ASSERT_EQ(a.has_value(), f.erwartet.has_value());
    if (a) {
      // The Date header has whole seconds and the answer takes time to arrive, hence the tolerance
      // of 2 s.
      EXPECT_NEAR(static_cast<double>(a->count()), static_cast<double>(*f.erwartet), 2.0);
    }
  }
  // An error answer carries the header too.
  tls.cloud->NenneDatum(-400s);
  // The poll must fail on the 503, yet the skew has to be taken from that answer as well.
  tls.cloud->Reagiere({"/v1/commands", 503, "{}"});
  auto client = tls.NeuerClient();
  EXPECT_FALSE(client->PollCommands(basis::Kontext::Hintergrund(), 0, 1));
  ASSERT_TRUE(client->Uhrabweichung().has_value());
  EXPECT_NEAR(static_cast<double>(client->Uhrabweichung()->count()), -400.0, 2.0);
}

}  // namespace
}  // namespace vtro::app
