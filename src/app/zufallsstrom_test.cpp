// A randomized working stream against the real database and the test cloud: bookings,
// corrections, deletions and moved heads in the running month, the last completed month and
// earlier months, renamed or deactivated partners, load-carrier prices and the balance setting,
// over simulated days that cross a month's end. After every cycle the content the cloud holds
// for the period must be the content a fresh full build gives at that moment; builds that the
// engine spares must not make it lag behind.
//
// The short pass runs in the suite. A long pass on demand:
//   VTRO_ZUFALL_SCHRITTE=2000 VTRO_ZUFALL_SAAT=7 app_zufallsstrom_test
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <random>

#include "app/dienst.h"
#include "app/testhilfe.h"
#include "db/testhilfe.h"
#include "salden/salden.h"

namespace vtro::app {
namespace {

using namespace std::chrono_literals;
using timeutil::Datum;

// 2024-07-30 20:00 UTC: the period is 2024-06 for a day, then 2024-07.
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::July / 30 / 2024} + 20h;

std::int64_t zahlAusUmgebung(const char* name, std::int64_t vorgabe) {
  const char* w = std::getenv(name);
  return w && *w ? std::strtoll(w, nullptr, 10) : vorgabe;
}

// Wall-clock seconds of the first moment of the month that contains d, and of the month after.
std::pair<std::int64_t, std::int64_t> monatsGrenzen(const Datum& d) {
  const Datum erster = d.year() / d.month() / std::chrono::day(1);
  return {timeutil::StichtagCutoff(timeutil::PlusTage(erster, -1)),
          timeutil::StichtagCutoff(timeutil::LetzterTagDesMonats(d))};
}

struct Welt {
  Welt() : store(test::OeffneStore(k.ConnectorDsn())), tls(test::StarteTlsCloud(ordner / "certs")) {
    client = tls.NeuerClient();
    auto st = state::State::Open(ordner / "state.db");
    if (!st) throw std::runtime_error(st.error().Text());
    zustand = std::move(*st);
    dienst = Dienst::Neu(protokoll.Logger(), store, *zustand, *client, *timeutil::Zeitzone(), test::TestKonfiguration(),
                         uhr);
  }
  ~Welt() {
    dienst.reset();
    (void)zustand->Close();
    store.Close();
  }

  // The content hash of a full build of the period right now, against the carry-over date the
  // engine uses.
  std::string frischerHash() {
    const Datum s = dienst->Stichtag();
    auto gespeichert = zustand->Schnitt();
    if (!gespeichert) throw std::runtime_error(gespeichert.error().Text());
    const Datum z = gespeichert->value_or(
        timeutil::PlusTage(s.year() / s.month() / std::chrono::day(1), -1));
    const auto jetzt = timeutil::AusSystemzeit(uhr->Jetzt(), *timeutil::Zeitzone());
    auto snap = store.LiesSnapshot(basis::Kontext::Hintergrund(), s, timeutil::StichtagCutoff(s),
                                   timeutil::StichtagCutoff(z), uhr->Jetzt());
    if (!snap) throw std::runtime_error(snap.error().Text());
    auto bau = salden::Build(s, z, "test", std::move(*snap), jetzt);
    if (!bau) throw std::runtime_error(bau.error().Text());
    return bau->Upload.ContentHash;
  }

  // The content hash of the last upload the cloud accepted for the period, or "" for none.
  std::string hashInDerCloud(const std::string& periode) const {
    std::string h;
    for (const auto& u : tls.cloud->Uploads()) {
      auto j = nlohmann::json::parse(u);
      if (j["periode"] == periode) h = j["content_hash"];
    }
    return h;
  }

  struct GefuellteDb : db::test::KundenDb {
    GefuellteDb() {
      Fuellen({.Partner = 12, .Ladungstraeger = 3, .Buchungen = 1200, .Start = 1704067200, .SpanneTage = 213});
    }
  } k;
  db::Store store;
  test::Ordner ordner;
  test::Protokoll protokoll;
  test::TlsCloud tls;
  std::unique_ptr<cloudclient::Client> client;
  std::unique_ptr<state::State> zustand;
  std::shared_ptr<TestUhr> uhr = std::make_shared<TestUhr>(kStart);
  std::unique_ptr<Dienst> dienst;
};

// One change as the desktop application makes it: the rows and their change counter in one
// transaction.
class Strom {
 public:
  Strom(Welt& w, std::uint64_t saat) : w_(w), rnd_(saat) {}

  std::int64_t zufall(std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rnd_); }

  // A moment in the running month (0), the last completed month (1) or an earlier one (2+).
  std::int64_t zeitIn(int monateZurueck) {
    Datum d = timeutil::TagVon(timeutil::AusSystemzeit(w_.uhr->Jetzt(), *timeutil::Zeitzone()));
    for (int i = 0; i < monateZurueck; ++i) d = timeutil::PlusTage(d.year() / d.month() / std::chrono::day(1), -1);
    auto [von, bis] = monatsGrenzen(d);
    if (monateZurueck == 0)  // not after the present moment
      bis = std::min(bis, timeutil::EncodeWanduhr(timeutil::AusSystemzeit(w_.uhr->Jetzt(), *timeutil::Zeitzone())) + 1);
    return von + zufall(std::max<std::int64_t>(bis - von, 1));
  }
  int monat() {
    const auto r = zufall(10);
    return r < 4 ? 0 : r < 7 ? 1 : 2 + static_cast<int>(zufall(4));
  }
  // A booking key (or head key) of a month, chosen at random; the subquery yields NULL when
  // the month has none, and the statement then changes nothing.
  std::string bewegungIn(int m) {
    auto [von, bis] = grenzen(m);
    return fmt::format(
        "(SELECT b.key FROM bewegungen b JOIN bewegungen_kopf k ON k.key = b.bewegungen_kopf_key "
        "WHERE k.zeit >= {0} AND k.zeit < {1} ORDER BY b.key OFFSET {2} % GREATEST((SELECT count(*) FROM "
        "bewegungen b JOIN bewegungen_kopf k ON k.key = b.bewegungen_kopf_key WHERE k.zeit >= {0} AND k.zeit < {1}), 1) "
        "LIMIT 1)",
        von, bis, zufall(1000));
  }
  std::string kopfIn(int m) {
    auto [von, bis] = grenzen(m);
    return fmt::format(
        "(SELECT key FROM bewegungen_kopf WHERE zeit >= {0} AND zeit < {1} ORDER BY key OFFSET {2} % "
        "GREATEST((SELECT count(*) FROM bewegungen_kopf WHERE zeit >= {0} AND zeit < {1}), 1) LIMIT 1)",
        von, bis, zufall(1000));
  }

  // The booking of the working day: one head with two movements in the running month.
  void buchen(int m) {
    const std::int64_t partner = 2 + zufall(11);
    const bool links = zufall(2) == 0;
    app(fmt::format(
        "WITH k AS (INSERT INTO bewegungen_kopf (key, tp1_key, tp2_key, zeit, belegnr, text) "
        "SELECT COALESCE(max(key), 0) + 1, {0}, {1}, {2}, 'Z' || COALESCE(max(key), 0) + 1, 'Zufall' "
        "FROM bewegungen_kopf RETURNING key) "
        "INSERT INTO bewegungen (bewegungen_kopf_key, lt_key, tp1_lt, tp1_lt_multi, tp2_lt, tp2_lt_multi) "
        "SELECT k.key, l, {3}, 1, {4}, {5} FROM k, (VALUES (1), (2)) v(l)",
        links ? 1 : partner, links ? partner : 1, zeitIn(m), zufall(20), zufall(20), 1 + zufall(2)),
        {"bewegungen", "bewegungen_kopf"});
  }

  // One random change of any kind.
  std::string aendern() {
    const int m = monat();
    switch (zufall(9)) {
      case 0:
      case 1:
        buchen(m);
        return fmt::format("Buchung im Monat -{}", m);
      case 2:
        app(fmt::format("UPDATE bewegungen SET tp1_lt = tp1_lt + 1 + {} WHERE key = {}", zufall(5), bewegungIn(m)),
            {"bewegungen"});
        return fmt::format("Korrektur im Monat -{}", m);
      case 3:
        app(fmt::format("DELETE FROM bewegungen WHERE key = {}", bewegungIn(m)), {"bewegungen"});
        return fmt::format("Löschung im Monat -{}", m);
      case 4: {
        const int ziel = monat();
        app(fmt::format("UPDATE bewegungen_kopf SET zeit = {} WHERE key = {}", zeitIn(ziel), kopfIn(m)),
            {"bewegungen_kopf"});
        return fmt::format("Kopf von Monat -{} nach -{}", m, ziel);
      }
      case 5:
        app(fmt::format("UPDATE tauschpartner SET bez1 = 'Umbenannt {}' WHERE key = {}", zufall(1000), 1 + zufall(12)),
            {"tauschpartner"});
        return "Partner umbenannt";
      case 6:
        app(fmt::format("UPDATE tauschpartner SET inaktiv = 1 - inaktiv WHERE key = {}", 2 + zufall(11)),
            {"tauschpartner"});
        return "Partner aktiv/inaktiv";
      case 7:
        app(fmt::format("UPDATE ladungstraeger SET price = price + 1 WHERE key = {}", 1 + zufall(3)),
            {"ladungstraeger"});
        return "Preis eines Ladungsträgers";
      default:
        // The setting has no change counter of its own; the working day's bookings move them.
        app("UPDATE system SET value = CASE value WHEN '1' THEN '0' ELSE '1' END WHERE key = 'saldocalc'", {});
        return "Einstellung saldocalc";
    }
  }

 private:
  std::pair<std::int64_t, std::int64_t> grenzen(int m) {
    Datum d = timeutil::TagVon(timeutil::AusSystemzeit(w_.uhr->Jetzt(), *timeutil::Zeitzone()));
    for (int i = 0; i < m; ++i) d = timeutil::PlusTage(d.year() / d.month() / std::chrono::day(1), -1);
    return monatsGrenzen(d);
  }
  void app(const std::string& sql, std::vector<std::string> zaehler) {
    std::string s = "BEGIN; " + sql + "; ";
    for (const auto& t : zaehler)
      s += "UPDATE tablechanges SET value = value + 1 WHERE tablename = '" + t + "'; ";
    s += "COMMIT;";
    const std::string fehler = w_.k.AlsApp(s);
    if (!fehler.empty()) throw std::runtime_error(fehler + " — " + sql);
  }

  Welt& w_;
  std::mt19937_64 rnd_;
};

TEST(Zufallsstrom, DieCloudHaeltNachJedemZyklusDenInhaltEinesFrischenBaus) {
  VTRO_BRAUCHT_PG();
  const std::int64_t schritte = zahlAusUmgebung("VTRO_ZUFALL_SCHRITTE", 40);
  const auto saat = static_cast<std::uint64_t>(zahlAusUmgebung("VTRO_ZUFALL_SAAT", 1));
  Welt w;
  Strom strom(w, saat);
  auto zyklus = [&w] { return w.dienst->Zyklus(basis::Kontext::Hintergrund()); };
  ASSERT_TRUE(zyklus());

  for (std::int64_t i = 0; i < schritte; ++i) {
    w.uhr->Vorstellen(std::chrono::minutes(20 + strom.zufall(220)));
    // The working day: bookings in the running month, now and then another change.
    std::string verlauf;
    for (auto n = 1 + strom.zufall(2); n > 0; --n) {
      strom.buchen(0);
      verlauf += "Buchung im laufenden Monat; ";
    }
    if (strom.zufall(3) == 0) verlauf += strom.aendern() + "; ";
    if (strom.zufall(5) == 0) verlauf += strom.aendern() + "; ";

    auto z = zyklus();
    ASSERT_TRUE(z) << z.error().Text();
    auto kopf = w.zustand->Kopf();
    ASSERT_TRUE(kopf);
    ASSERT_FALSE(kopf->has_value()) << "Schritt " << i << ": die Outbox ist nicht leer";
    const std::string p = timeutil::MonatText(w.dienst->Stichtag());
    ASSERT_EQ(w.hashInDerCloud(p), w.frischerHash())
        << "Schritt " << i << " (Saat " << saat << ", Periode " << p << "): " << verlauf;
  }
  // The stream must have exercised both ways: builds spared and builds made.
  EXPECT_GT(w.protokoll.Mit("Eingaben der Periode unverändert — kein Neubau nötig").size(), 0u);
  EXPECT_GT(w.protokoll.Mit("Salden werden neu gerechnet").size(), 2u);
}

}  // namespace
}  // namespace vtro::app
