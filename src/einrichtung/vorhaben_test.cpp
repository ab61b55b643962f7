// The setup plan: completeness, the connection strings and what a run refuses up front.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {
namespace {

Vorhaben vollerPlan() {
  Vorhaben v;
  v.Host = "localhost";
  v.Port = "5432";
  v.AdminBenutzer = "postgres";
  v.Datenbank = "veltrano";
  v.AppRolle = "veltrano_app";
  v.Eigenfirma.Key = 7;
  v.CloudURL = "https://cloud.example:8443";
  v.KonfigPfad = "/gibt/es/nicht/connector.conf";
  return v;
}

TEST(Vollstaendig, NenntAlleFehlendenInFesterReihenfolge) {
  EXPECT_TRUE(vollerPlan().Vollstaendig());

  Vorhaben v = vollerPlan();
  v.Host = "  ";
  v.Eigenfirma.Key = 0;
  auto s = v.Vollstaendig();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(ErrUnvollstaendig));
  EXPECT_EQ(s.error().Text(), "das Vorhaben ist unvollständig: es fehlen Server, Eigenfirma");

  Vorhaben leer;
  leer.AdminKennwort = "";  // may be empty, never named
  s = leer.Vollstaendig();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "das Vorhaben ist unvollständig: es fehlen Server, Port, Administrator-Benutzer, Datenbank, Rolle des "
            "Veltranos, Cloud-Adresse, Pfad der Konfigurationsdatei, Eigenfirma");
}

TEST(DsnBauen, KodiertBenutzerKennwortUndDatenbank) {
  struct Fall {
    std::string benutzer, kennwort, host, port, datenbank, erwartet;
  };
  const std::vector<Fall> faelle = {
      {"postgres", "", "localhost", "5432", "veltrano", "postgres://postgres@localhost:5432/veltrano"},
      {"postgres", "geheim", "db.firma.local", "5433", "veltrano",
       "postgres://postgres:geheim@db.firma.local:5433/veltrano"},
      {"admin", "a@b:c/d% e", "10.0.0.5", "5432", "veltrano", "postgres://admin:a%40b%3Ac%2Fd%25%20e@10.0.0.5:5432/veltrano"},
      {"ad'm\"in", "it's \"x\"?#&=", "localhost", "5432", "db", "postgres://ad%27m%22in:it%27s%20%22x%22%3F%23%26%3D@localhost:5432/db"},
      {"postgres", "", "::1", "5432", "veltrano", "postgres://postgres@[::1]:5432/veltrano"},
      {"postgres", "", "[fe80::1:2]", "5432", "veltrano", "postgres://postgres@[fe80::1:2]:5432/veltrano"},
      {"postgres", "", "::ffff:192.168.0.1", "5432", "veltrano", "postgres://postgres@[::ffff:192.168.0.1]:5432/veltrano"},
      {"postgres", "", " server ", " 5432 ", "Veltrano Daten/ä?x", "postgres://postgres@server:5432/Veltrano%20Daten%2F%C3%A4%3Fx"},
      {"Ünter", "ß", "server", "1", "d", "postgres://%C3%9Cnter:%C3%9F@server:1/d"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.erwartet);
    auto dsn = dsnBauen(f.benutzer, f.kennwort, f.host, f.port, f.datenbank);
    ASSERT_TRUE(dsn) << dsn.error().Text();
    EXPECT_EQ(*dsn, f.erwartet);
  }
}

TEST(DsnBauen, VerweigertUnbrauchbareServerUndPorts) {
  struct Fall {
    std::string host, port, text;
  };
  const std::vector<Fall> faelle = {
      {"db?sslmode=disable", "5432", "Server \"db?sslmode=disable\" ist weder ein Rechnername noch eine IP-Adresse"},
      {"a@b", "5432", ""},
      {"host/pfad", "5432", ""},
      {"host name", "5432", ""},
      {"-host", "5432", ""},
      {"host..local", "5432", ""},
      {"1.2.3", "5432", ""},
      {"256.1.1.1", "5432", ""},
      {"1:2:3:4:5:6:7:8:9", "5432", ""},
      {"1::2::3", "5432", ""},
      {"fe80::1%eth0", "5432", ""},
      {"[db.local]", "5432", ""},
      {"[::1", "5432", ""},
      {"localhost", "0", "Port \"0\" ist keine Zahl von 1 bis 65535"},
      {"localhost", "65536", ""},
      {"localhost", "99999999999", ""},
      {"localhost", "54a", ""},
      {"localhost", "-1", ""},
      {"localhost", "5432/x", ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.host + " " + f.port);
    auto dsn = dsnBauen("postgres", "", f.host, f.port, "veltrano");
    ASSERT_FALSE(dsn) << *dsn;
    if (!f.text.empty()) {
      EXPECT_EQ(dsn.error().Text(), f.text);
    }
  }
  for (std::string host : {"localhost", "db-1.firma.local.", "my_host", "127.0.0.1", "2001:db8::", "::",
                           "1:2:3:4:5:6:7:8", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(dsnBauen("u", "", host, "65535", "d"));
  }
}

TEST(Vorhaben, DsnsDesPlans) {
  Vorhaben v = vollerPlan();
  v.AdminKennwort = "p@ss";
  EXPECT_EQ(v.AdminDSN().value_or(""), "postgres://postgres:p%40ss@localhost:5432/veltrano");
  EXPECT_EQ(v.VerwaltungsDSN().value_or(""), "postgres://postgres:p%40ss@localhost:5432/postgres");
  EXPECT_EQ(v.ConnectorDSN("ABC234").value_or(""), "postgres://vtro_connector:ABC234@localhost:5432/veltrano");
}

TEST(Vorhaben, ZulaessigVerweigertVorJedemSchreiben) {
  EXPECT_TRUE(vollerPlan().Zulaessig());
  struct Fall {
    void (*aendern)(Vorhaben&);
    std::string textAnfang;
  };
  const std::vector<Fall> faelle = {
      {[](Vorhaben& v) { v.AppRolle = "vtro_connector"; }, "vtro_connector ist die Rolle des Connectors selbst"},
      {[](Vorhaben& v) { v.Host = "db;x"; }, "Server \"db;x\""},
      {[](Vorhaben& v) { v.Port = "70000"; }, "Port \"70000\""},
      {[](Vorhaben& v) { v.CloudURL = "http://cloud.example:8443"; }, "VTRO_CLOUD_URL=\"http://cloud.example:8443\" ist kein https"},
      {[](Vorhaben& v) { v.CloudURL = "https://cloud.example:8443\nVTRO_DEV_MODE=1"; }, "Cloud-Adresse"},
      {[](Vorhaben& v) { v.CloudURL = "https://"; }, "Cloud-Adresse \"https://\" nicht lesbar"},
  };
  for (const auto& f : faelle) {
    Vorhaben v = vollerPlan();
    f.aendern(v);
    auto s = v.Zulaessig();
    ASSERT_FALSE(s) << f.textAnfang;
    EXPECT_EQ(s.error().Text().rfind(f.textAnfang, 0), 0u) << s.error().Text();
  }
}

}  // namespace
}  // namespace vtro::einrichtung
