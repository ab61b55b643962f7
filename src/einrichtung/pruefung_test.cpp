// The findings that need no database: the version rule, the lock's target comparison and its
// verdicts.
#include <gtest/gtest.h>

#include "db/einrichter.h"
#include "deployment/betreiber.h"
#include "einrichtung/pruefung.h"
#include "einrichtung/sperre.h"

namespace vtro::einrichtung {
namespace {

TEST(FassungBefund, MindestensDreiDreiSiebenTeilFuerTeil) {
  struct Fall {
    std::string fassung;
    bool passt;
  };
  const std::vector<Fall> faelle = {
      {"3.3.7", true},   {"3.3.7.0", true}, {"3.3.7.1", true}, {"3.10", true},   {"3.4", true},
      {"4", true},       {"3.3.6.3", false}, {"3.3.6", false}, {"3.3", false},   {"3.3.x", false},
      {"", false},       {"3..7", false},   {"3.3.7-beta", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.fassung);
    auto [befund, passt] = FassungBefund(f.fassung, std::nullopt);
    EXPECT_EQ(passt, f.passt);
    EXPECT_EQ(befund.Titel, "Veltrano-Fassung");
    if (f.passt) {
      EXPECT_EQ(befund, (Befund{"Veltrano-Fassung", GewichtOK, f.fassung, ""}));
    } else {
      EXPECT_EQ(befund.Gewicht, GewichtFehler);
      EXPECT_EQ(befund.Text, f.fassung + " — gebraucht wird mindestens 3.3.7");
      EXPECT_EQ(befund.Abhilfe.rfind("Zuerst Veltrano 3.3.7 installieren, wie in der Kundenanleitung unter ‚Umstieg auf "
                                     "Veltrano 3.3.7‘ beschrieben.",
                                     0),
                0u);
    }
  }
}

TEST(Sperre, NormalformVonHostUndPort) {
  for (const std::string h : {"", "  ", "::1", "[::1]", "127.0.0.1", "localhost", " LocalHost ", "LOCALHOST\t"})
    EXPECT_EQ(hostNorm(h), "localhost") << '"' << h << '"';
  EXPECT_EQ(hostNorm("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(hostNorm(" DB.Firma.example "), "db.firma.example");
  EXPECT_EQ(hostNorm("::2"), "::2");
  EXPECT_EQ(portNorm(""), "5432");
  EXPECT_EQ(portNorm("  "), "5432");
  EXPECT_EQ(portNorm(" 5433 "), "5433");
}

TEST(Sperre, GleichesZiel) {
  struct Fall {
    std::string mHost, mPort, mDb, pHost, pPort, pDb;
    bool gleich;
  };
  // Host and port are compared after normalising, so "::1" with 5432 equals "localhost" with a
  // blank port. The database name is compared exactly: "Palette" and "palette " are other targets
  // than "palette".
  const std::vector<Fall> faelle = {
      {"localhost", "", "palette", "127.0.0.1", "5432", "palette", true},
      {"::1", "5432", "palette", "localhost", " ", "palette", true},
      {"db.example", "5433", "palette", "DB.example", "5433", "palette", true},
      {"db.example", "5433", "palette", "db.example", "5432", "palette", false},
      {"localhost", "", "Palette", "localhost", "", "palette", false},
      {"localhost", "", "palette ", "localhost", "", "palette", false},
      {"127.0.0.2", "", "palette", "localhost", "", "palette", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.mHost + "|" + f.mPort + "|" + f.mDb + " gegen " + f.pHost + "|" + f.pPort + "|" + f.pDb);
    EXPECT_EQ(gleichesZiel(f.mHost, f.mPort, f.mDb, f.pHost, f.pPort, f.pDb), f.gleich);
  }
}

TEST(Sperre, EigenerVermerkBrauchtDenKennwortSchritt) {
  Marke m;
  m.Host = "localhost";
  m.Datenbank = "palette";
  // The target already matches here, so only the missing step can be the reason for the refusal.
  EXPECT_FALSE(eigenerKennwortVermerk("localhost", "5432", "palette", m)) << "kein Schritt";
  m.Erledigt = std::vector<Schritt>{"schema", "haertung"};
  EXPECT_FALSE(eigenerKennwortVermerk("localhost", "5432", "palette", m)) << "ohne kennwort";
  m.Erledigt->push_back("kennwort");
  EXPECT_TRUE(eigenerKennwortVermerk("127.0.0.1", "", "palette", m));
  EXPECT_FALSE(eigenerKennwortVermerk("localhost", "5432", "andere", m)) << "andere Datenbank";
}

TEST(Sperre, BewertungUndAnhalten) {
  const std::string titel = "Connector für diese Datenbank";
  {
    // The arguments are password set, read error and own mark. Once the read has failed the
    // password state is unknown, so even an own mark must not free the lock.
    auto [b, frei] = SperreBewerten(true, basis::Error("kaputt"), true);
    EXPECT_FALSE(frei) << "ein Fehler geht jedem Vermerk vor";
    EXPECT_EQ(b, (Befund{titel, GewichtFehler, "kaputt",
                         "Mit dem PostgreSQL-Administrator anmelden (meist `postgres`). Nur er darf nachsehen, ob "
                         "schon ein Connector eingerichtet ist."}));
  }
  // Without a password there is no connector to shut out, so the own mark makes no difference.
  for (bool eigen : {false, true}) {
    auto [b, frei] = SperreBewerten(false, std::nullopt, eigen);
    EXPECT_TRUE(frei);
    EXPECT_EQ(b, (Befund{titel, GewichtOK, "noch keiner eingerichtet", ""}));
  }
  {
    auto [b, frei] = SperreBewerten(true, std::nullopt, true);
    EXPECT_TRUE(frei);
    EXPECT_EQ(b, (Befund{titel, GewichtOK, "auf diesem Rechner eingerichtet — wird fortgesetzt", ""}));
  }
  {
    auto [b, frei] = SperreBewerten(true, std::nullopt, false);
    EXPECT_FALSE(frei);
    EXPECT_EQ(b.Gewicht, GewichtFehler);
    const std::string ende = "bitte bei uns melden, " + std::string(deployment::SupportEmail()) + ".";
    // Guards the subtraction below: with a shorter remedy the unsigned difference would wrap to a
    // huge position and substr would throw.
    ASSERT_GT(b.Abhilfe.size(), ende.size());
    EXPECT_EQ(b.Abhilfe.substr(b.Abhilfe.size() - ende.size()), ende);
  }

  // Wrapping puts text in front but keeps the error's identity, and that identity is what
  // Angehalten tests.
  EXPECT_TRUE(Angehalten(basis::Error::Umhuellen("Lauf: ", ErrSchonEingerichtet)));
  EXPECT_TRUE(Angehalten(basis::Error::Umhuellen("Lauf: ", db::ErrKennwortStandUnklar)));
  EXPECT_FALSE(Angehalten(basis::Error("für diese Datenbank ist schon ein Connector eingerichtet")))
      << "nur die Kennung zählt, nicht der gleiche Text";
  EXPECT_FALSE(Angehalten(basis::Error::Umhuellen("Lauf: ", db::ErrKeineAppFassung)));
}

}  // namespace
}  // namespace vtro::einrichtung
