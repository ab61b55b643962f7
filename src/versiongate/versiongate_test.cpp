/*
 * Pins the gate's rules with tables of inputs and expected results. The Versionen tests cover
 * parsing and numeric comparison, including the exact error texts; the Tor tests run whole
 * decisions through Pruefe and check code, reason and the version-change flag. Since the German
 * reasons are compared word for word, changing a text in the implementation requires the same
 * change here.
 */
#include "versiongate/versiongate.h"

#include <gtest/gtest.h>

namespace vtro::versiongate {
namespace {

// The rows cover padding with zeros, numeric order (10 is above 9, though "10" sorts before "9" as
// text), surrounding blanks, an explicit plus and a negative part, where -1 is below 0.
TEST(Versionen, ZerlegenUndVergleichen) {
  const struct {
    const char* a;
    const char* b;
    bool aelter;
  } faelle[] = {
      {"3.3.6", "3.3.6", false},   {"3.3.6.0", "3.3.6", false}, {"3.3.6", "3.3.6.0", false},
      {"3.3.5.9", "3.3.6", true},  {"3.10", "3.9", false},      {"3.9", "3.10", true},
      {" 3.3.7 ", "3.3.6", false}, {"+3.3.6", "3.3.6", false},  {"3.-1", "3.0", true},
  };
  for (const auto& f : faelle) {
    auto r = istAelterAls(f.a, f.b);
    // ASSERT rather than EXPECT, because the next check dereferences the result; a failure here
    // ends the test and skips the remaining rows.
    ASSERT_TRUE(r) << f.a << ": " << r.error().Text();
    EXPECT_EQ(*r, f.aelter) << f.a << " gegen " << f.b;
  }
}

// An error must quote the offending segment with its sign, hence "--1" and not the remainder after
// the first minus. The twenty-digit row exceeds the 64-bit range and is reported like any other
// unreadable segment.
TEST(Versionen, UnlesbareTeileWerdenBenannt) {
  const struct {
    const char* version;
    const char* fehler;
  } faelle[] = {
      {"3.3.x", "Segment \"x\" ist keine Zahl"},
      {"3..6", "Segment \"\" ist keine Zahl"},
      {"3.3.6.", "Segment \"\" ist keine Zahl"},
      {"3.--1", "Segment \"--1\" ist keine Zahl"},
      {"3.1e2", "Segment \"1e2\" ist keine Zahl"},
      {"99999999999999999999", "Segment \"99999999999999999999\" ist keine Zahl"},
      {"   ", "leere Version"},
  };
  for (const auto& f : faelle) {
    auto r = zerlege(f.version);
    ASSERT_FALSE(r) << f.version;
    EXPECT_EQ(r.error().Text(), f.fehler);
  }
}

// Several rows break more than one rule at once to fix the precedence: the hardening row also has
// an empty version, a wrong schema and no owner key, and "Version vor Schema" fails both version
// rules but must name the database version.
TEST(Tor, BefundeInIhrerRangfolge) {
  const struct {
    const char* name;
    const char* db;
    const char* schema;
    std::int64_t owner;
    bool haertung;
    const char* code;
    std::string grund;
  } faelle[] = {
      {"alles gut", "3.3.6", "1.4.0", 1, true, "ok", ""},
      {"Härtung schlägt alles", "", "0.0", 0, false, "haertung_verloren",
       "Rechte-Härtung ist nicht wirksam: Ein SELECT auf die Kern-Tabelle benutzer war erfolgreich, obwohl er "
       "scheitern muss — der Event-Trigger fehlt oder hat sie nicht gehalten. Upload pausiert, bis sie wieder "
       "greift: die Installationsdatei starten und „Härtung prüfen und erneuern“ wählen."},
      {"leer", "", "1.4.0", 1, true, "db_version_fehlt",
       "system.version der Kunden-DB ist leer — Datenbank nicht initialisiert?"},
      {"nur Leerzeichen", "   ", "1.4.0", 1, true, "db_version_fehlt",
       "system.version der Kunden-DB ist leer — Datenbank nicht initialisiert?"},
      {"nicht vergleichbar", "3.3.x", "1.4.0", 1, true, "db_version_zu_alt",
       "db_version \"3.3.x\" ist nicht vergleichbar: Segment \"x\" ist keine Zahl."},
      {"zu alt", "3.3.5.9", "1.4.0", 1, true, "db_version_zu_alt",
       "Veltrano-DB-Version 3.3.5.9 ist aelter als die unterstuetzte Mindestversion 3.3.6. Die Saldo-Logik ist "
       "fuer aeltere Versionen nicht verifiziert."},
      {"Schema mit Leerzeichen", "3.4", " 1.4.0", 1, true, "ext_schema_unbekannt",
       "vtro_ext-Schemaversion \" 1.4.0\" passt nicht zu diesem Connector (erwartet \"1.4.0\"). Verträge und "
       "Binary muessen zusammen ausgerollt werden."},
      {"Version vor Schema", "3.3.5", "9.9.9", 1, true, "db_version_zu_alt",
       "Veltrano-DB-Version 3.3.5 ist aelter als die unterstuetzte Mindestversion 3.3.6. Die Saldo-Logik ist "
       "fuer aeltere Versionen nicht verifiziert."},
      {"Eigenfirma fehlt", "3.3.6", "1.4.0", 0, true, "owner_tp_key_fehlt",
       "vtro_ext.config['owner_tp_key'] ist nicht gesetzt. Die Eigenfirma muss beim Onboarding eingetragen "
       "werden — ohne sie ist die Saldo-Perspektive undefiniert."},
  };
  for (const auto& f : faelle) {
    // The empty last version means none was seen before, which is why no row may report a change.
    const Torbefund b = Pruefe(f.db, f.schema, f.owner, f.haertung, "");
    EXPECT_EQ(b.Offen, std::string(f.code) == "ok") << f.name;
    EXPECT_EQ(b.Code, f.code) << f.name;
    EXPECT_EQ(b.Grund, f.grund) << f.name;
    EXPECT_FALSE(b.VersionGewechselt) << f.name;
  }
}

TEST(Tor, VersionswechselIstExakterTextvergleich) {
  EXPECT_FALSE(Pruefe("3.4", "1.4.0", 1, true, "").VersionGewechselt);
  EXPECT_FALSE(Pruefe("3.4", "1.4.0", 1, true, "3.4").VersionGewechselt);
  // 3.4 and 3.4.0 are equal to istAelterAls, yet their texts differ, and that alone counts as a
  // change.
  EXPECT_TRUE(Pruefe("3.4", "1.4.0", 1, true, "3.4.0").VersionGewechselt);
  // Also reported when the gate is closed for another reason.
  EXPECT_TRUE(Pruefe("", "1.4.0", 1, false, "3.4").VersionGewechselt);
}

TEST(Tor, Mindestversionen) {
  EXPECT_TRUE(ErfuelltMindestversion("3.3.6"));
  EXPECT_FALSE(ErfuelltMindestversion("3.3.5.9"));
  // Unreadable text must fail the check instead of passing as "not older".
  EXPECT_FALSE(ErfuelltMindestversion("kaputt"));
  EXPECT_FALSE(ErfuelltEinrichtungsversion("3.3.6"));
  EXPECT_TRUE(ErfuelltEinrichtungsversion("3.3.7.0"));
  // Decided at the second part: 10 is greater than 3, so the missing third part does not matter.
  EXPECT_TRUE(ErfuelltEinrichtungsversion("3.10"));
}

}  // namespace
}  // namespace vtro::versiongate
