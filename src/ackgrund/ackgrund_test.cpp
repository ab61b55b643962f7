#include "ackgrund/ackgrund.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "basis/text.h"

namespace vtro::ackgrund {
namespace {

std::string mal(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Ackgrund, ReinigungErsetztUmbruecheUndEntferntSteuerzeichen) {
  EXPECT_EQ(Reinige("a\nb\rc\td"), "a b c d");
  EXPECT_EQ(Reinige(std::string("x\x01\x1f\x7fy\0z", 8)), "xyz");
  // Everything else stays, also C1 characters and non-ASCII text.
  EXPECT_EQ(Reinige("Zählung „12“ — 😀 \u0085"), "Zählung „12“ — 😀 \u0085");
  // An invalid byte cannot reach the cloud's JSON: it becomes U+FFFD.
  EXPECT_EQ(Reinige("a\xff" "b\xc3"), "a\uFFFDb\uFFFD");
}

TEST(Ackgrund, KennungWirdGekuerztUndInAnfuehrungszeichenGesetzt) {
  const std::string sechzig = mal("x", 60);
  EXPECT_EQ(kennung(sechzig).Text(), "\"" + sechzig + "\"");
  // 70 letters: the first 54 and " [...]", inside the quotes.
  EXPECT_EQ(kennung(mal("y", 70)).Text(), "\"" + mal("y", 54) + " [...]\"");
  // Characters, not bytes, are counted; the cut never splits a sequence.
  EXPECT_EQ(kennung(mal("ä", 61)).Text(), "\"" + mal("ä", 54) + " [...]\"");
  EXPECT_EQ(kennung(mal("😀", 60)).Text(), "\"" + mal("😀", 60) + "\"");
  // Quote and backslash escaped; control characters cleaned before quoting; invisible
  // characters escaped.
  EXPECT_EQ(kennung("a\"b\\c\nd\x01" "e").Text(), R"("a\"b\\c de")");
  EXPECT_EQ(kennung("a\u200bb").Text(), R"("a\u200bb")");
  // Cleaning happens before counting: 61 characters of which one is removed stay whole.
  EXPECT_EQ(kennung("\x01" + sechzig).Text(), "\"" + sechzig + "\"");
}

TEST(Ackgrund, Zahl) {
  EXPECT_EQ(zahl(0).Text(), "0");
  EXPECT_EQ(zahl(-17).Text(), "-17");
  EXPECT_EQ(zahl(std::numeric_limits<int64_t>::min()).Text(), "-9223372036854775808");
  EXPECT_EQ(zahl(std::numeric_limits<int64_t>::max()).Text(), "9223372036854775807");
}

TEST(Ackgrund, RegelSetztWerteEin) {
  struct Fall {
    Grund g;
    std::string text;
  };
  const Fall faelle[] = {
      {Regel("tp_key=%s/lt_key=%s sind ungueltig", {zahl(0), zahl(-3)}), "tp_key=0/lt_key=-3 sind ungueltig"},
      {Regel("ohne Werte", {}), "ohne Werte"},
      // A missing value is marked, left-over values are appended.
      {Regel("a=%s b=%s", {zahl(1)}), "a=1 b=%s(fehlt)"},
      {Regel("a=%s", {zahl(1), zahl(2), kennung("x")}), "a=1 [überzählig: 2] [überzählig: \"x\"]"},
      // Only %s is a placeholder.
      {Regel("100%d %q %%s %s", {zahl(5)}), "100%d %q %5 %s(fehlt)"},
      {Regel("%s%s", {kennung("a"), kennung("b")}), "\"a\"\"b\""},
      // The whole result is cleaned, also the format.
      {Regel("Zeile\nzwei\x07", {}), "Zeile zwei"},
  };
  for (const auto& f : faelle) EXPECT_EQ(f.g.Text(), f.text);
}

TEST(Ackgrund, ProtokolltextZeigtKeineWerteAusDemKommando) {
  struct Fall {
    Grund g;
    std::string quittung, protokoll;
  };
  const Fall faelle[] = {
      {Regel("unbekannte Entscheidung %s", {kennung("Spedition Muster GmbH")}),
       "unbekannte Entscheidung \"Spedition Muster GmbH\"", "unbekannte Entscheidung \"…\""},
      {Regel("tp_key=%s, %s", {zahl(-3), kennung("a@b.example")}), "tp_key=-3, \"a@b.example\"", "tp_key=-3, \"…\""},
      {Regel("a=%s", {zahl(1), kennung("geheim")}), "a=1 [überzählig: \"geheim\"]", "a=1 [überzählig: \"…\"]"},
      {NichtLesbar("periode", "ein Monat"), NichtLesbar("periode", "ein Monat").Text(), NichtLesbar("periode", "ein Monat").Text()},
      {Grund(), std::string(kOhneAngabe), std::string(kOhneAngabe)},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(f.g.Zeiger(), f.quittung);
    EXPECT_EQ(f.g.Protokolltext(), f.protokoll);
  }
}

TEST(Ackgrund, GrundIstAufDreihundertZeichenBegrenzt) {
  const std::string dreihundert = mal("ö", 300);
  EXPECT_EQ(Regel(dreihundert, {}).Text(), dreihundert);
  EXPECT_EQ(Regel(dreihundert + "x", {}).Text(), mal("ö", 294) + " [...]");
  // Counted after insertion: a long identifier pushes the end of the format out.
  const Grund g = Regel(mal("a", 250) + " %s ende", {kennung(mal("k", 70))});
  EXPECT_EQ(basis::Zeichenzahl(g.Text()), 300u);
  EXPECT_EQ(g.Text(), mal("a", 250) + " \"" + mal("k", 42) + " [...]");

  const Grund n = NichtLesbar(mal("f", 400), "x");
  EXPECT_EQ(n.Text(), mal("f", 294) + " [...]");
}

TEST(Ackgrund, NichtLesbar) {
  EXPECT_EQ(NichtLesbar("payload", "ein JSON-Objekt der Form stage_confirmation").Text(),
            "payload ist nicht lesbar — erwartet wird ein JSON-Objekt der Form stage_confirmation "
            "(der Wert bleibt beim Kunden)");
  EXPECT_EQ(NichtLesbar("a\tb", "c\x01").Text(),
            "a b ist nicht lesbar — erwartet wird c (der Wert bleibt beim Kunden)");
}

TEST(Ackgrund, Datenbank) {
  struct Fall {
    Grund g;
    std::string text;
  };
  const Fall faelle[] = {
      {Datenbank("", "c", "s", "t"),
       "Datenbank lehnt die Zeile dauerhaft ab (ohne SQLSTATE — siehe das Protokoll des Connectors beim Kunden)"},
      {Datenbank("23514", "saldo_bestaetigung_confirm_row_chk", "", "saldo_bestaetigung"),
       "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 23514, Bedingung saldo_bestaetigung_confirm_row_chk, "
       "Tabelle saldo_bestaetigung)"},
      {Datenbank("23502", "", "tp_key", "hinweis"),
       "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 23502, Spalte tp_key, Tabelle hinweis)"},
      {Datenbank("42703", "", "", ""), "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 42703)"},
      {Datenbank("42P01", "a\nb", "c\x01", "d"),
       "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 42P01, Bedingung a b, Spalte c, Tabelle d)"},
  };
  for (const auto& f : faelle) EXPECT_EQ(f.g.Text(), f.text);
  EXPECT_EQ(Datenbank("23505", mal("c", 400), "", "").Text().size(), 294u + 6u);
}

TEST(Ackgrund, LeererGrundZeigtDieErsatzangabe) {
  const Grund leer;
  EXPECT_TRUE(leer.Leer());
  EXPECT_EQ(leer.Zeiger(),
            "dauerhaft unverarbeitbar, ohne nähere Angabe (Programmfehler im Connector — siehe dessen Protokoll)");
  const Grund g = Regel("art fehlt", {});
  EXPECT_FALSE(g.Leer());
  EXPECT_EQ(g.Zeiger(), "art fehlt");
  // A format that cleans down to nothing is empty too, and then falls back.
  EXPECT_TRUE(Regel("\x01\x02", {}).Leer());
}

}  // namespace
}  // namespace vtro::ackgrund
