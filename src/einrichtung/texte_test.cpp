// The setup's texts in both line-end forms.
#include "einrichtung/texte.h"

#include <gtest/gtest.h>

#include "einrichtung/sperre.h"

namespace vtro::einrichtung {
namespace {

TEST(Texte, ZeileUndBefunde) {
  EXPECT_EQ(zeileText({"schema", 1, 8, GewichtHinweis, "übersprungen — bereits erledigt"}, "\r\n"),
            "[1/8] ! übersprungen — bereits erledigt\r\n");
  EXPECT_EQ(zeileText({"haertung", 3, 8, GewichtOK, "gut"}, "\n"), "[3/8] + gut\n");
  EXPECT_EQ(zeileText({"csr", 8, 8, GewichtFehler, "kaputt"}, "\n"), "[8/8] x kaputt\n");

  // A remedy of 200 characters: lines of at most 78 bytes, each indented by six blanks.
  std::string abhilfe;
  while (abhilfe.size() < 200) abhilfe += "Wort" + std::to_string(abhilfe.size()) + " ";
  const std::string text = befundeText({{"Titel", GewichtFehler, "Text", abhilfe}, {"Zwei", GewichtOK, "gut", ""}}, "\r\n");
  ASSERT_TRUE(text.starts_with("x  Titel: Text\r\n      ")) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\n+  Zwei: gut\r\n\r\n")) << text;
  std::size_t zeilen = 0;
  for (std::size_t pos = text.find("\r\n") + 2; text.compare(pos, 6, "      ") == 0; ++zeilen) {
    const std::size_t ende = text.find("\r\n", pos);
    EXPECT_LE(ende - pos - 6, RemedyBreite);
    pos = ende + 2;
  }
  EXPECT_GE(zeilen, 3u);
}

TEST(Texte, Umbrechen) {
  struct Fall {
    std::string text;
    std::size_t breite;
    std::vector<std::string> zeilen;
  };
  const std::vector<Fall> faelle = {
      {"", 10, {}},
      {"  \t\n ", 10, {}},
      {"eins zwei drei", 9, {"eins zwei", "drei"}},
      {"eins zwei drei", 8, {"eins", "zwei", "drei"}},
      {"a  b\tc\nd", 80, {"a b c d"}},
      {"kurz überlangeswortohnepause x", 6, {"kurz", "überlangeswortohnepause", "x"}},
      // Bytes count: "ä" is two.
      {"ää ä", 7, {"ää ä"}},
      {"ää ä", 6, {"ää", "ä"}},
  };
  for (const auto& f : faelle) EXPECT_EQ(umbrechen(f.text, f.breite), f.zeilen) << f.text;
}

TEST(Texte, Abbruch) {
  const basis::Error fehler("Schritt scheiterte\nzweite Zeile");
  const std::string trenner = "\r\n" + std::string(60, '-') + "\r\n";
  EXPECT_EQ(abbruchTextBauen(fehler, "\r\n"),
            trenner + "Abgebrochen: Schritt scheiterte\r\nzweite Zeile\r\n\r\nWas bis hierher getan wurde, ist "
                      "festgehalten. Ein erneuter Start\r\nsetzt an dieser Stelle fort und wiederholt nichts.\r\n");
  const basis::Error halt = basis::Error::Kette("schon eingerichtet", ErrSchonEingerichtet);
  ASSERT_TRUE(Angehalten(halt));
  EXPECT_EQ(abbruchTextBauen(halt, "\n"),
            "\n" + std::string(60, '-') +
                "\nAngehalten, bevor etwas geschrieben wurde:\n\nschon eingerichtet\n\nEs wurde nichts verändert — "
                "weder in der Datenbank noch\nauf diesem Rechner.\n");
}

TEST(Texte, ZusammenfassungUndFertig) {
  Vorhaben v;
  v.Datenbank = "palette";
  v.Host = "localhost";
  v.Port = "5432";
  v.AppRolle = "postgres";
  v.Eigenfirma = db::Partner{1, "EIGEN", "Eigene GmbH", ""};
  v.CloudURL = "https://c.example:8443";
  v.KonfigPfad = "C:\\ProgramData\\VtroConnector\\connector.conf";
  const std::string ohne = zusammenfassungText(v, Marke{}, "\r\n");
  EXPECT_EQ(ohne,
            "Datenbank         palette auf localhost:5432\r\nRolle der Anwendung  postgres\r\nEigenfirma        EIGEN "
            "(Eigene GmbH)\r\nCloud             https://c.example:8443\r\nKonfiguration     "
            "C:\\ProgramData\\VtroConnector\\connector.conf\r\n");
  Marke m;
  m.Erledigt = std::vector<Schritt>{"schema"};
  EXPECT_EQ(zusammenfassungText(v, m, "\r\n"),
            ohne + "\r\nEin früherer Lauf ist nicht fertig geworden. Was er schon\r\nerledigt hat, wird übersprungen "
                   "und nicht wiederholt.\r\n");
  m.Erledigt = std::vector<Schritt>{};
  EXPECT_EQ(zusammenfassungText(v, m, "\r\n"), ohne);

  // The finish text: its opening by the service's state, the block of 17 lines, every line
  // ended, none wider than 75 characters.
  // Without a registered service it says so and how to register one, instead of promising a
  // start with the next reboot.
  for (int fall = 0; fall < 3; ++fall) {
    const bool laeuft = fall == 0;
    const std::string t = fall == 2 ? fertigTextBauen(false, false, "\r\n") : fertigTextBauen(laeuft, "\r\n");
    EXPECT_TRUE(t.starts_with(fall == 0   ? "Fertig — der Connector läuft.\r\n\r\n"
                              : fall == 1 ? "Fertig — das Zertifikat ist eingelegt.\r\n\r\nDer Dienst läuft noch nicht."
                                          : "Fertig — das Zertifikat ist eingelegt.\r\n\r\nEs ist kein Dienst "
                                            "eingetragen; der Connector startet deshalb nicht von\r\nselbst. Sobald "
                                            "der Dienstverwalter erreichbar ist:\r\n  vtro-connector dienst "
                                            "einrichten\r\n  vtro-connector dienst starten\r\n"))
        << t;
    EXPECT_TRUE(t.ends_with(".\r\n"));
    const auto a = t.find("SO KOMMEN DIE BESTÄTIGUNGEN INS VELTRANO\r\n");
    const auto b = t.find("AUF DEN ARBEITSPLÄTZEN\r\n\r\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    std::size_t zeilen = 0;
    for (std::size_t p = a; p < b; p = t.find("\r\n", p) + 2) ++zeilen;
    EXPECT_EQ(zeilen, 17u);
    std::size_t pos = 0;
    while (pos < t.size()) {
      const std::size_t ende = t.find("\r\n", pos);
      ASSERT_NE(ende, std::string::npos);
      std::size_t zeichen = 0;
      for (std::size_t i = pos; i < ende; ++i) zeichen += (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
      EXPECT_LE(zeichen, 75u) << t.substr(pos, ende - pos);
      EXPECT_EQ(t.substr(pos, ende - pos).find('\n'), std::string::npos);
      pos = ende + 2;
    }
  }
}

}  // namespace
}  // namespace vtro::einrichtung
