// The state page's texts: the state text from the mark and the repair's result from findings.
#include "einrichtung/reparatur.h"

#include <gtest/gtest.h>

#include "einrichtung/haertung.h"
#include "einrichtung/texte.h"

namespace vtro::einrichtung {
namespace {

// Pins the texts of the state page and of the repair result as exact strings, so a changed word,
// blank line or line end fails a test. The state text is built from marks held in memory, the
// result texts from findings that HaertungBefunde derives from a Haertungsstand. The last test
// runs HaertungReparieren itself with a host entry that must end in the connection error text. The
// constant here is the closing part that the state text carries for each mark in the table below.
const std::string kSchluss =
    "\r\nZum Nachsehen in der PowerShell:\r\n    vtro-connector selftest\r\n"
    "    vtro-connector diagnose --aus C:\\bericht.json\r\n"
    "\r\nDie Härtung lässt sich unten prüfen. Nötig ist das nur, wenn der\r\nConnector meldet, dass die Härtung "
    "nicht mehr greift. Dann hilft der Knopf\r\n„Härtung prüfen und erneuern\". Sonst hält ein Event-Trigger in "
    "der\r\nDatenbank die Härtung, auch nach einem Update oder dem Rückweg des\r\nVeltranos.\r\n";

// A literal that does not parse throws with the parser's text, so the result is not dereferenced
// without a value.
timeutil::Zeitpunkt zeit(const char* rfc3339) {
  auto t = timeutil::ParseInstant(rfc3339);
  if (!t) throw std::runtime_error(t.error().Text());
  return *t;
}

TEST(Zustandstext, ZeilenNachDerMarke) {
  struct Fall {
    std::string name;
    Marke marke;
    std::string mitte;  // between the first line and the console hints
  };
  // The full mark is the base; the variants below copy it and blank one field each, so a missing
  // line in the expected text traces back to that field.
  Marke voll;
  voll.Datenbank = "veltrano";
  voll.Host = "db.firma.local";
  voll.Port = "5433";
  voll.Fassung = "1.4.2";
  // The time is shown in the offset the mark stored, whatever the zone of this machine.
  voll.Geaendert = zeit("2026-12-31T23:59:59.9-02:00");
  Marke ohneZeit = voll;
  // Without a time the whole "Eingerichtet" line goes, and the version with it, although Fassung
  // is still set.
  ohneZeit.Geaendert = NullZeitpunkt();
  Marke ohneDatenbank = voll;
  // Without a database name the first line goes, even though host and port are still filled.
  ohneDatenbank.Datenbank.clear();
  // The stored 23:59:59.9 at -02:00 is 01:59:59.9 on 1 January 2027 in UTC, and rounding up would
  // reach the new year too. Expecting "31.12.2026 23:59" rules out both.
  const std::vector<Fall> faelle = {
      {"volle Marke", voll,
       "Datenbank      veltrano auf db.firma.local:5433\r\nEingerichtet   31.12.2026 23:59 (Fassung 1.4.2)\r\n"},
      {"ohne Zeit", ohneZeit, "Datenbank      veltrano auf db.firma.local:5433\r\n"},
      {"ohne Datenbank", ohneDatenbank, "Eingerichtet   31.12.2026 23:59 (Fassung 1.4.2)\r\n"},
      {"leere Marke", Marke{}, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(zustandTextBauen(f.marke, "\r\n"),
              "Diese Installation ist eingerichtet und hat ein Zertifikat.\r\n\r\n" + f.mitte + kSchluss);
  }
  // The same text with other line ends: no stray \r\n is written literally.
  EXPECT_EQ(zustandTextBauen(Marke{}, "\n").find('\r'), std::string::npos);
}

TEST(Zustandstext, ServerDerReparaturAusDerMarke) {
  Marke m;
  EXPECT_EQ(reparaturServer(m), (std::pair<std::string, std::string>{"localhost", "5432"}));
  // The blanks around the host must be gone in the result.
  m.Host = " 10.0.0.7 ";
  m.Port = "6543";
  EXPECT_EQ(reparaturServer(m), (std::pair<std::string, std::string>{"10.0.0.7", "6543"}));
}

TEST(Reparaturtext, VorherUndNachher) {
  const Haertungsstand haelt{.ConnectorDarfKernLesen = false, .WaechterVorhanden = true, .AppDarfKernLesen = true};
  // Each finding is followed by an empty line, so the closing line comes directly after one.
  const std::string okZeilen =
      "+  Härtung: der Kern ist verschlossen\r\n\r\n+  Zugriff des Veltranos: vtro_app hat Vollzugriff\r\n\r\n"
      "+  Wächter: hält die Härtung nach Updates von selbst\r\n\r\n";
  EXPECT_FALSE(ReparaturNoetig(HaertungBefunde(haelt)));
  EXPECT_EQ(reparaturVorherText(HaertungBefunde(haelt), "\r\n"), "Vorher:\r\n" + okZeilen + "Es ist nichts zu tun.\r\n");
  EXPECT_EQ(reparaturNachherText(HaertungBefunde(haelt), "\r\n"),
            "\r\nNachher:\r\n" + okZeilen + "+  Die Härtung steht wieder.\r\n");

  struct Fall {
    std::string name;
    Haertungsstand nachher;
    std::string schluss;  // the lines after the findings
  };
  // The braces follow the field order of Haertungsstand: connector may read the core, guard
  // present, application may read the core. {false, false, true} is thus a closed core and working
  // application access with just the guard missing.
  const std::vector<Fall> faelle = {
      // A missing guard is a hint, not a failure of the repair.
      {"ohne Wächter", {false, false, true}, "+  Die Härtung steht wieder.\r\n"},
      {"Kern offen", {true, true, true}, "x  Der Kern ist weiterhin offen. Bitte melden Sie sich bei uns.\r\n"},
      {"Veltrano ausgesperrt",
       {false, true, false},
       "x  Weiterhin nicht in Ordnung: Zugriff des Veltranos — vtro_app hat KEINEN Vollzugriff auf das Kernschema. "
       "Bitte melden Sie sich bei uns.\r\n"},
      {"beides",
       {true, true, false},
       "x  Der Kern ist weiterhin offen. Bitte melden Sie sich bei uns.\r\nx  Weiterhin nicht in Ordnung: Zugriff "
       "des Veltranos — vtro_app hat KEINEN Vollzugriff auf das Kernschema. Bitte melden Sie sich bei uns.\r\n"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const Befunde b = HaertungBefunde(f.nachher);
    // This holds for the missing guard as well: a hint is enough to call for the repair, though it
    // does not spoil the closing line afterwards.
    EXPECT_TRUE(ReparaturNoetig(b));
    const std::string text = reparaturNachherText(b, "\r\n");
    // The findings block is taken from befundeText, so the table fixes only what follows it. Both
    // checks contain that block, which leaves no room for extra text between the heading and the
    // findings or between the findings and the closing lines.
    EXPECT_TRUE(text.starts_with("\r\nNachher:\r\n" + befundeText(b, "\r\n"))) << text;
    EXPECT_TRUE(text.ends_with(befundeText(b, "\r\n") + f.schluss)) << text;
  }
}

TEST(Reparaturtext, Fehlertexte) {
  // The bare \n inside the error must come out as the requested line end. The first text ends
  // without a line end, while the other two begin and end with one.
  const basis::Error f("erste Zeile\nzweite Zeile");
  EXPECT_EQ(nachschauFehlerText(f, "\r\n"), "x  Nachschau nicht möglich:\r\n\r\nerste Zeile\r\nzweite Zeile");
  EXPECT_EQ(erneuernFehlerText(f, "\r\n"), "\r\nx  Erneuern gescheitert:\r\nerste Zeile\r\nzweite Zeile\r\n");
  EXPECT_EQ(gegenprobeFehlerText(f, "\r\n"), "\r\nx  Gegenprobe nicht möglich: erste Zeile\r\nzweite Zeile\r\n");
}

// Refused entries never reach a connection attempt and name the entry.
TEST(Reparatur, UngueltigerServerIstEinVerbindungsfehler) {
  // In a keyword/value connection string an unquoted "host dbname=andere" would set a second
  // dbname, so this entry has to be refused as a host.
  const auto aus = HaertungReparieren(basis::Kontext::Hintergrund(),
                                      {"host dbname=andere", "5432", "postgres", "geheim", "veltrano"});
  EXPECT_FALSE(aus.Verbunden);
  EXPECT_TRUE(aus.Text.starts_with("x  Verbindung nicht aufbaubar:\r\n\r\n")) << aus.Text;
  EXPECT_TRUE(aus.Text.ends_with("\r\n\r\nBitte Server, Port, Benutzer und Kennwort prüfen.")) << aus.Text;
  // The text is shown on the page, so the password passed in above must not appear in it.
  EXPECT_EQ(aus.Text.find("geheim"), std::string::npos);
}

}  // namespace
}  // namespace vtro::einrichtung
