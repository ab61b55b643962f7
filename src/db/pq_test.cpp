// Verbindungsangaben und Bezeichner, ohne Server.
#include "db/pq.h"

#include <gtest/gtest.h>

#include <map>

#include "db/store.h"

namespace vtro::db {
namespace {

// Flattens the pairs for lookup by keyword. A keyword that occurs twice keeps its last value, and
// m[...] on a missing one yields an empty string, so the comparison fails instead of crashing.
std::map<std::string, std::string> alsKarte(const Verbindungsangaben& a) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : a.Angaben) m[k] = v;
  return m;
}

TEST(Verbindungsangaben, NimmtPoolAngabenHerausUndErzwingtUtf8) {
  struct Fall {
    std::string dsn;
    std::optional<int64_t> max, min;
  };
  // Both spellings must give the password a b'c: the key=value form through the escaped quote \',
  // the URI form through %20 for the space. The third case carries a pool_ setting without a field
  // of its own; it must vanish from Angaben and leave PoolMax and PoolMin unset.
  const Fall faelle[] = {
      {"host=db port=5433 user=vtro_connector password='a b\\'c' dbname=kunde pool_max_conns=10 "
       "client_encoding=LATIN1 pool_min_conns=2",
       10, 2},
      {"postgres://vtro_connector:a%20b'c@db:5433/kunde?pool_max_conns=10&client_encoding=LATIN1&pool_min_conns=2",
       10, 2},
      {"postgresql://vtro_connector:a%20b'c@db:5433/kunde?pool_max_conn_idle_time=1m&client_encoding=LATIN1",
       std::nullopt, std::nullopt},
  };
  for (const auto& f : faelle) {
    auto a = Verbindungsangaben::Lesen(f.dsn);
    ASSERT_TRUE(a) << f.dsn << ": " << a.error().Text();
    auto m = alsKarte(*a);
    EXPECT_EQ(m["host"], "db") << f.dsn;
    EXPECT_EQ(m["port"], "5433") << f.dsn;
    EXPECT_EQ(m["user"], "vtro_connector") << f.dsn;
    EXPECT_EQ(m["password"], "a b'c") << f.dsn;
    EXPECT_EQ(m["dbname"], "kunde") << f.dsn;
    // Each input asks for LATIN1, so this shows that UTF8 overrides a given value and is not just
    // a default.
    EXPECT_EQ(m["client_encoding"], "UTF8") << f.dsn;
    // rfind with position 0 returns 0 exactly when the keyword starts with pool_.
    for (const auto& [k, v] : m) EXPECT_NE(k.rfind("pool_", 0), 0u) << k;
    EXPECT_EQ(a->PoolMax, f.max) << f.dsn;
    EXPECT_EQ(a->PoolMin, f.min) << f.dsn;
  }
}

TEST(Verbindungsangaben, FehlerNennenKeinKennwort) {
  const std::string geheim = "Geheim99xyz";
  const std::string faelle[] = {
      "host=db password=ab " + geheim + " user=x",         // Leerzeichen im Kennwort ohne Quotes
      "host=db password='" + geheim,                       // offenes Anführungszeichen
      "postgres://u:" + geheim + "@[::1/kunde",            // offene IPv6-Klammer
      "postgres://u:" + geheim + "@db/kunde?unbekannt=1",  // unbekannte Angabe
      "postgres://u:%zz" + geheim + "@db/kunde",           // kaputte Prozentkodierung
  };
  for (const auto& dsn : faelle) {
    auto a = Verbindungsangaben::Lesen(dsn);
    ASSERT_FALSE(a) << dsn;
    EXPECT_FALSE(a.error().Text().empty());
    // Searches for the first six characters only, so a message quoting a truncated piece of the
    // password fails as well.
    EXPECT_EQ(a.error().Text().find(geheim.substr(0, 6)), std::string::npos) << a.error().Text();
  }
  auto a = Verbindungsangaben::Lesen("host=db pool_max_conns=0");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "pool_max_conns muss mindestens 1 sein");
  a = Verbindungsangaben::Lesen("host=db pool_max_conns=viele");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "pool_max_conns ist keine ganze Zahl: \"viele\"");
}

TEST(Verbindungsangaben, StoreOpenMeldetDsnFehler) {
  auto s = Store::Open(basis::Kontext::Hintergrund(), "host=db password='offen");
  ASSERT_FALSE(s);
  // The prefix shows that the parse error passes through Store::Open, and the next line that the
  // password fragment does not come with it.
  EXPECT_EQ(s.error().Text().rfind("DSN nicht lesbar: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("offen"), std::string::npos) << s.error().Text();
}

TEST(Bezeichner, WirdGequotetMitVerdoppeltenAnfuehrungszeichen) {
  EXPECT_EQ(BezeichnerQuoten("veltrano"), "\"veltrano\"");
  EXPECT_EQ(BezeichnerQuoten("a\"b"), "\"a\"\"b\"");
  // The explicit length 3 is needed: built from the bare literal, the string would end at the NUL
  // and hold only "a".
  EXPECT_EQ(BezeichnerQuoten(std::string("a\0b", 3)), "\"ab\"");
  EXPECT_EQ(BezeichnerQuoten("Müller Büro"), "\"Müller Büro\"");
  EXPECT_EQ(BezeichnerQuoten("x\"; DROP ROLE postgres; --"), "\"x\"\"; DROP ROLE postgres; --\"");
}

TEST(OwnerSchluessel, LiestDezimaleGanzzahlMitLeerraum) {
  struct Fall {
    const char* text;
    int64_t erwartet;
  };
  // Surrounding whitespace is accepted, anything else that is not a plain decimal number gives 0.
  // The largest int64_t still reads correctly, one more gives 0 instead of wrapping. A caller
  // therefore cannot tell 0 from unreadable text.
  const Fall faelle[] = {{"42", 42},   {" 42 ", 42}, {"\t7\n", 7},   {"12a", 0},
                         {"", 0},      {"  ", 0},    {"-3", -3},     {"+5", 5},
                         {"0x10", 0},  {"1 2", 0},   {"9223372036854775807", 9223372036854775807},
                         {"9223372036854775808", 0}, {"+-1", 0}};
  for (const auto& f : faelle) EXPECT_EQ(OwnerSchluessel(f.text), f.erwartet) << "\"" << f.text << "\"";
}

}  // namespace
}  // namespace vtro::db
