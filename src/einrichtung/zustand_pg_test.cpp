// The state page's flow without a toolkit: a recording view, the test's thread as the view's
// thread, and a hardened customer database of the test cluster. What a repair takes from the
// fields, what the page shows while it runs and after, and the refusals that start nothing.
#include "einrichtung/zustand.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "db/testhilfe.h"
#include "einrichtung/reparatur.h"
#include "einrichtung/testsicht.h"
#include "einrichtung/texte.h"
#include "testhilfe/pg_admin.h"

namespace vtro::einrichtung {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;
using db::test::Stand;
using E = Element;

constexpr const char* kAdmin = "vtro_zustandsablauf_admin";
constexpr const char* kKennwort = "Zustand-Kennwort-93";

Lage lage(const std::string& datenbank) {
  Lage l;
  l.Stufe = StufeEingerichtet;
  l.Marke.Fassung = "1.4.0";
  if (!datenbank.empty()) {
    l.Marke.Host = "127.0.0.1";
    l.Marke.Port = std::getenv("VTRO_TEST_PG_PORT") ? std::getenv("VTRO_TEST_PG_PORT") : "";
    l.Marke.Datenbank = datenbank;
  }
  return l;
}

class Zustandsprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    VTRO_BRAUCHT_PG();
    ASSERT_EQ(testhilfe::AdminAnlegen(kAdmin, kKennwort), "");
  }
  void TearDown() override {
    z_.reset();
    arbeiter_.reset();
    testhilfe::AdminEntfernen(kAdmin);
  }
  // The page's flow with the line end "\n" (the repair's own text comes with "\r\n").
  Zustandsablauf& seite(const Lage& l) {
    z_.reset();
    arbeiter_ = std::make_unique<Arbeiter>(faden_.Zustellen(), [this](const std::string& p) { paniken_.push_back(p); });
    z_ = std::make_unique<Zustandsablauf>(l, *arbeiter_, "", sicht_, "\n",
                                          [this](bool b) { beschaeftigt_.push_back(b); });
    z_->Beginnen();
    z_->ZustandZeigen();
    return *z_;
  }
  void ruhe() { ASSERT_TRUE(faden_.Warten([&] { return !z_->Beschaeftigt(); }, 30s)); }

  test::Sichtfaden faden_;
  test::AufzeichnendeSicht sicht_;
  std::unique_ptr<Arbeiter> arbeiter_;
  std::unique_ptr<Zustandsablauf> z_;
  std::vector<bool> beschaeftigt_;
  std::vector<std::string> paniken_;
};

// A wrong password, then the right one on a hardening that holds: the password leaves its
// field, the page is locked while the repair runs and usable again after it.
TEST_F(Zustandsprobe, ReparaturSperrtDieSeiteUndZeigtDasErgebnis) {
  KundenDb k(Stand::Gehaertet);
  Zustandsablauf& z = seite(lage(k.Name()));
  EXPECT_EQ(sicht_.texte[E::ReparaturHost], "127.0.0.1");
  EXPECT_EQ(sicht_.texte[E::ReparaturPort], std::getenv("VTRO_TEST_PG_PORT"));
  EXPECT_EQ(sicht_.texte[E::ReparaturBenutzer], "postgres");
  EXPECT_FALSE(sicht_.sichtbar[E::ReparaturLaeuft]);
  EXPECT_EQ(sicht_.texte[E::ZustandText], zustandTextBauen(lage(k.Name()).Marke, "", "\n"));

  struct Fall {
    const char* kennwort;
    std::string anfang, ende;
  };
  const Fall faelle[] = {
      {"falsch", "x  Verbindung nicht aufbaubar: Benutzer oder Kennwort falsch.", ""},
      {kKennwort, "Vorher:\n+  Härtung: der Kern ist verschlossen\n", "Es ist nichts zu tun.\n"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.kennwort);
    beschaeftigt_.clear();
    sicht_.eingaben[E::ReparaturHost] = " 127.0.0.1 ";
    sicht_.eingaben[E::ReparaturBenutzer] = kAdmin;
    sicht_.eingaben[E::ReparaturKennwort] = f.kennwort;
    z.Reparieren();
    ASSERT_TRUE(z.Beschaeftigt());
    for (E e : {E::ReparaturHost, E::ReparaturPort, E::ReparaturBenutzer, E::ReparaturKennwort, E::Reparieren,
                E::ZustandSchliessen})
      EXPECT_FALSE(sicht_.frei[e]) << static_cast<int>(e);
    EXPECT_TRUE(sicht_.sichtbar[E::ReparaturLaeuft]);
    EXPECT_EQ(sicht_.texte[E::ReparaturLaeuft], wort::ReparaturLaeuft);
    EXPECT_EQ(sicht_.texte[E::ReparaturKennwort], "");  // taken out of its field
    z.Reparieren();                                     // a second click starts nothing
    ruhe();
    const std::string& t = sicht_.texte[E::ZustandText];
    EXPECT_TRUE(t.starts_with(f.anfang)) << t;
    EXPECT_TRUE(t.ends_with(f.ende)) << t;
    EXPECT_EQ(t.find('\r'), std::string::npos) << t;
    EXPECT_EQ(t.find(kKennwort), std::string::npos);
    EXPECT_TRUE(sicht_.frei[E::Reparieren]);
    EXPECT_TRUE(sicht_.frei[E::ReparaturHost]);
    EXPECT_FALSE(sicht_.sichtbar[E::ReparaturLaeuft]);
    EXPECT_EQ(beschaeftigt_, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(paniken_.empty());
}

// Refusals: without a database in the mark only the box; with the worker held by another
// action of the wizard nothing is sent anywhere. Either way the page stays usable.
TEST_F(Zustandsprobe, OhneDatenbankOderBeiBesetztemArbeiterGeschiehtNichts) {
  Zustandsablauf& ohne = seite(lage(""));
  EXPECT_EQ(sicht_.texte[E::ReparaturHost], "localhost");
  EXPECT_EQ(sicht_.texte[E::ReparaturPort], "5432");
  sicht_.eingaben[E::ReparaturKennwort] = kKennwort;
  ohne.Reparieren();
  ASSERT_EQ(sicht_.boxen.size(), 1u);
  EXPECT_EQ(sicht_.boxen[0], std::string(wort::DatenbankUnbekannt) + ": " + std::string(wort::DatenbankUnbekanntText));
  EXPECT_TRUE(sicht_.frei[E::Reparieren]);
  EXPECT_FALSE(ohne.Beschaeftigt());
  EXPECT_TRUE(beschaeftigt_.empty());

  KundenDb k(Stand::Gehaertet);
  Zustandsablauf& z = seite(lage(k.Name()));
  std::atomic<bool> los{false};
  ASSERT_TRUE(arbeiter_->Starten<int>(
      [&](const basis::Kontext&) {
        while (!los) std::this_thread::sleep_for(5ms);
        return 0;
      },
      [](int) {}));
  sicht_.eingaben[E::ReparaturBenutzer] = kAdmin;
  sicht_.eingaben[E::ReparaturKennwort] = kKennwort;
  const std::string vorher = sicht_.texte[E::ZustandText];
  z.Reparieren();
  EXPECT_FALSE(z.Beschaeftigt());
  EXPECT_EQ(beschaeftigt_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(sicht_.frei[E::Reparieren]);
  los = true;
  ASSERT_TRUE(faden_.Warten([&] { return !arbeiter_->Laeuft(); }));
  EXPECT_EQ(sicht_.texte[E::ZustandText], vorher);
  EXPECT_EQ(k.Wert(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", kAdmin)), "0");
}

}  // namespace
}  // namespace vtro::einrichtung
