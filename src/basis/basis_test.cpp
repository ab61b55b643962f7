/*
 * Checks the basic helpers one group at a time: error chains, cancellable contexts, command-line
 * flags, text functions, connection strings and JSON output. Most groups run a table of inputs
 * with their expected results, where an empty optional or a false flag stands for input that must
 * be refused. The context tests use real time and a second thread, with short delays for the event
 * and wide limits for the wait, so that a slow machine does not make them fail. The tests share
 * only the two sentinels and the payload type below, and none depends on another having run.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>
#include <optional>
#include <thread>

#include "basis/dsn.h"
#include "basis/fehler.h"
#include "basis/flags.h"
#include "basis/json.h"
#include "basis/kontext.h"
#include "basis/text.h"

using namespace vtro::basis;
using namespace std::chrono_literals;

namespace {
// Two sentinels, so that a test can show that Ist finds the one in the chain and does not answer
// true for the other.
const Sentinel ErrTest{"Testfehler"};
const Sentinel ErrAnders{"anders"};
// A payload of a type of its own, which Als must find again by that type.
struct Satz {
  int code;
};
}  // namespace

// Builds a small tree: a payload wrapped twice, then joined with a plain error and a wrapped
// sentinel. Ist and Als have to search each branch to its end, since the sentinel sits in the
// second branch and the payload at the bottom of the third.
TEST(Fehler, KetteBehaeltUrsacheUndText) {
  Error innen = Error::Mit(Satz{42}, "innen");
  // Kette takes the full text as given, while Umhuellen puts its prefix before the text of the
  // cause. That yields "Snapshot: x: innen" with "innen" appearing once.
  Error mitte = Error::Umhuellen("Snapshot: ", Error::Kette("x: innen", innen));
  Error aussen = Error::Verbinden({Error("erste"), Error::Umhuellen("Outbox: ", Error(ErrTest)), mitte});
  EXPECT_EQ(aussen.Text(), "erste\nOutbox: Testfehler\nSnapshot: x: innen");
  EXPECT_TRUE(aussen.Ist(ErrTest));
  EXPECT_FALSE(aussen.Ist(ErrAnders));
  ASSERT_NE(aussen.Als<Satz>(), nullptr);
  EXPECT_EQ(aussen.Als<Satz>()->code, 42);
  EXPECT_EQ(Error("ohne").Als<Satz>(), nullptr);
  // The payload and the cause hang on the same error, and adding one must not hide the other. The
  // text is again the one passed in.
  Error beides = Error::Mit(Satz{7}, "mit Ursache: Testfehler", Error(ErrTest));
  EXPECT_EQ(beides.Als<Satz>()->code, 7);
  EXPECT_TRUE(beides.Ist(ErrTest));
  // Same text, different identity: only the sentinel's own identity counts.
  EXPECT_FALSE(Error("Testfehler").Ist(ErrTest));
  // Here the error has an identity of its own besides its cause, and both must be found.
  Error mit = Error::KetteMit(ErrAnders, "unvollständig: Testfehler", Error(ErrTest));
  EXPECT_TRUE(mit.Ist(ErrAnders));
  EXPECT_TRUE(mit.Ist(ErrTest));
}

// The function returns a bare int or a bare sentinel; both convert to the result type, and the
// sentinel keeps its identity on the way.
TEST(Fehler, ErgebnisTraegtWertOderFehler) {
  auto f = [](bool gut) -> Ergebnis<int> {
    if (gut) return 7;
    return ErrTest;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Ist(ErrTest));
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

// Cancelling the parent must end a wait on the child, with the cancel coming from another thread
// while the wait is under way.
TEST(Kontext, AbbruchErreichtKinderUndRueckrufe) {
  auto [k, abbrechen] = Kontext::Hintergrund().MitAbbruch();
  // The child's own limit of an hour is far beyond the test, so only the parent's cancel can end
  // it.
  Kontext kind = k.MitZeitlimit(1h);
  int gerufen = 0;
  // reg has to stay alive until the cancel, because the end of its life withdraws the callback.
  auto reg = kind.BeiAbbruch([&] { ++gerufen; });
  EXPECT_FALSE(kind.Beendet());
  std::thread t([&, ab = abbrechen] {
    std::this_thread::sleep_for(20ms);
    ab();
  });
  auto start = std::chrono::steady_clock::now();
  Status w = kind.Warte(10s);
  // gerufen is a plain int that the other thread may change, so it is read only after the join.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(w.has_value());
  // The reason must be the cancel and not an expired deadline, although the child has a deadline
  // too.
  EXPECT_TRUE(w.error().Ist(ErrAbgebrochen));
  EXPECT_TRUE(kind.Beendet());
  EXPECT_EQ(gerufen, 1);
  abbrechen();  // idempotent
  EXPECT_EQ(gerufen, 1);
  // A child made after the cancel is cancelled from the start, and a late callback runs at once.
  Kontext spaet = k.MitZeitlimit(1h);
  EXPECT_TRUE(spaet.Beendet());
  // The cancel has already happened, so the callback runs inside this call and the count is 2 on
  // the next line.
  auto reg2 = spaet.BeiAbbruch([&] { ++gerufen; });
  EXPECT_EQ(gerufen, 2);
}

// A child can shorten its parent's deadline but not extend it: it asks for an hour, the parent has
// 30 ms, and the child's deadline equals the parent's.
TEST(Kontext, FristEndetWarteUndErbtKuerzere) {
  Kontext eltern = Kontext::Hintergrund().MitZeitlimit(30ms);
  Kontext kind = eltern.MitZeitlimit(1h);
  EXPECT_EQ(kind.Frist(), eltern.Frist());
  Status w = kind.Warte(10s);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Ist(ErrFristAbgelaufen));
  // Without a deadline or a cancel, the wait runs its full length and reports success.
  EXPECT_TRUE(Kontext::Hintergrund().Warte(1ms).has_value());
  EXPECT_FALSE(Kontext::Hintergrund().Beendet());
}

// The registration ends with the inner block, before the cancel, so the callback must never run.
TEST(Kontext, AufgehobeneRegistrierungWirdNichtGerufen) {
  auto [k, abbrechen] = Kontext::Hintergrund().MitAbbruch();
  int gerufen = 0;
  {
    auto reg = k.BeiAbbruch([&] { ++gerufen; });
  }
  abbrechen();
  EXPECT_EQ(gerufen, 0);
}

TEST(Flags, Formen) {
  struct Fall {
    std::vector<std::string> args;
    bool ok;
    std::string aus;
    std::int64_t zeilen;
    bool schalter;
    std::vector<std::string> rest;
  };
  // One dash or two are alike, three are refused. Only the first equals sign separates, so
  // "-aus=x=y" gives "x=y". Reading stops at the first plain argument, which leaves "--aus" and
  // "a" after "rest" untouched; a lone "--" also ends the flags but is itself dropped.
  const Fall faelle[] = {
      {{}, true, "", 50, false, {}},
      {{"--aus", "x.json"}, true, "x.json", 50, false, {}},
      {{"-aus=x=y"}, true, "x=y", 50, false, {}},
      {{"--zeilen=7", "-ueberschreiben"}, true, "", 7, true, {}},
      {{"--ueberschreiben=false", "rest", "--aus", "a"}, true, "", 50, false, {"rest", "--aus", "a"}},
      {{"--", "--aus"}, true, "", 50, false, {"--aus"}},
      {{"--aus"}, false, "", 50, false, {}},
      {{"--zeilen", "zwei"}, false, "", 50, false, {}},
      {{"--unbekannt"}, false, "", 50, false, {}},
      {{"---aus=x"}, false, "", 50, false, {}},
      {{"--ueberschreiben=vielleicht"}, false, "", 50, false, {}},
  };
  for (const auto& f : faelle) {
    std::string aus;
    // The default stands in the variable before parsing, and a flag that is not given must leave
    // it there: 50 lines unless "--zeilen" says otherwise.
    std::int64_t zeilen = 50;
    bool schalter = false;
    Flags fl("vtro-connector test");
    fl.Text("aus", &aus, "DATEI", "Zieldatei");
    fl.Zahl("zeilen", &zeilen, "N", "Zeilen");
    fl.Schalter("ueberschreiben", &schalter, "überschreiben");
    std::ostringstream err;
    Status s = fl.Parse(f.args, err);
    SCOPED_TRACE(f.args.empty() ? std::string("(leer)") : f.args[0]);
    EXPECT_EQ(s.has_value(), f.ok);
    if (f.ok) {
      EXPECT_EQ(aus, f.aus);
      EXPECT_EQ(zeilen, f.zeilen);
      EXPECT_EQ(schalter, f.schalter);
      EXPECT_EQ(fl.Rest(), f.rest);
      EXPECT_TRUE(err.str().empty());
    } else {
      // The usage goes to the error stream before the error is returned.
      EXPECT_NE(err.str().find("Aufruf von vtro-connector test:"), std::string::npos);
      EXPECT_NE(err.str().find("--zeilen N"), std::string::npos);
    }
  }
}

TEST(Text, QuoteWieDieMeldungenEsZeigen) {
  const std::pair<std::string, std::string> faelle[] = {
      {"Version", "\"Version\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"Zeile\n\tx\r", "\"Zeile\\n\\tx\\r\""},
      {"Größe €", "\"Größe €\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff" "a", "\"\\xffa\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(Quote(ein), aus) << ein;
}

TEST(Text, TrimUndZeichen) {
  // Trimming covers Unicode spaces as well as ASCII ones, here the no-break space and the em
  // space. A damaged byte is not a space and stays.
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0 a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe2\x80\x83x\xe2\x80\x83"), "x");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Zeichenzahl("VTRO_LOG_LEVEL"), 14u);
  EXPECT_EQ(Zeichenzahl("äöü"), 3u);
  // Each damaged byte counts as one character, so two of them and the a make 3.
  EXPECT_EQ(Zeichenzahl("\xff\xfe" "a"), 3u);
  EXPECT_TRUE(GueltigesUtf8("äb€😀"));
  // In order: an overlong form, a surrogate, a sequence cut short, and a value above the last
  // Unicode code point.
  for (std::string bad : {"\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf5\x80\x80\x80"})
    EXPECT_FALSE(GueltigesUtf8(bad)) << Quote(bad);
}

TEST(Text, PortZahl) {
  struct Fall {
    std::string_view text;
    std::optional<unsigned> zahl;
  };
  // Valid are 1 to 65535 in plain digits. Leading zeros do not matter, however many, so a limit on
  // the length would be wrong; signs, spaces and letters are refused, and a number too large for
  // 32 bits must not wrap round into the range.
  for (const Fall& f : std::vector<Fall>{{"1", 1},       {"5432", 5432}, {"65535", 65535}, {"0443", 443},
                                         {"0000000080", 80}, {"0", {}},    {"65536", {}},     {"99999999999", {}},
                                         {"", {}},        {" 80", {}},    {"80 ", {}},       {"+80", {}},
                                         {"-1", {}},      {"8a", {}}})
    EXPECT_EQ(PortZahl(f.text), f.zahl) << f.text;
}

TEST(Text, WischenUeberschreibtUndLeert) {
  std::string g = "geheimes Kennwort";
  // Pointer and length are noted first, since the emptied string no longer tells which bytes held
  // the text.
  const char* daten = g.data();
  const std::size_t n = g.size();
  Wischen(g);
  EXPECT_TRUE(g.empty());
  // The bytes stay in the string's own buffer (no reallocation on clear) and are zero.
  EXPECT_EQ(g.data(), daten);
  EXPECT_EQ(std::string(daten, n), std::string(n, '\0'));
}

TEST(Dsn, UrlTeileUndHostMitPort) {
  EXPECT_FALSE(DsnUrlLesen("host=db port=5432 password=x"));
  // The last @ before the path ends the user part, so one inside it needs no escaping. The query
  // stops at the #, and the question mark in the fragment does not begin another.
  auto u = DsnUrlLesen("postgres://u:p@ss@db:5433/k?sslmode=require&password=y#frag?x");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hatBenutzerinfo);
  EXPECT_EQ(u->benutzerinfo, "u:p@ss");
  EXPECT_EQ(u->hostteil, "db:5433");
  EXPECT_TRUE(u->hatAbfrage);
  EXPECT_EQ(u->abfrage, "sslmode=require&password=y");
  u = DsnUrlLesen("postgresql://[::1]:5/");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->hatBenutzerinfo);
  EXPECT_FALSE(u->hatAbfrage);
  EXPECT_EQ(u->hostteil, "[::1]:5");

  struct Fall {
    std::string_view teil;
    std::optional<std::pair<std::string, std::string>> hp;
  };
  // A missing port is an empty text, not a failure, and so is an empty host. Brackets are removed
  // from an IPv6 address; one left open, or followed by something other than a colon, is refused.
  for (const Fall& f : std::vector<Fall>{{"db:5433", std::pair{"db", "5433"}},
                                         {"db", std::pair{"db", ""}},
                                         {"[::1]:5433", std::pair{"::1", "5433"}},
                                         {"[::1]", std::pair{"::1", ""}},
                                         {"[::1", {}},
                                         {"[::1]x", {}},
                                         {"", std::pair{"", ""}}}) {
    const auto hp = HostUndPortLesen(f.teil);
    ASSERT_EQ(hp.has_value(), f.hp.has_value()) << f.teil;
    if (hp) {
      EXPECT_EQ(hp->host, f.hp->first) << f.teil;
      EXPECT_EQ(hp->port, f.hp->second) << f.teil;
    }
  }
}

TEST(Json, GliederungEinrueckungUndKeinSchlussumbruch) {
  JsonDokument j;
  j.ObjektAnfang();
  j.Schluessel("a");
  j.Text("x");
  j.Schluessel("leer");
  j.ListeAnfang();
  j.ListeEnde();
  j.Schluessel("liste");
  j.ListeAnfang();
  j.ObjektAnfang();
  j.Schluessel("n");
  // The smallest 64-bit number, written as a subtraction because its positive counterpart does not
  // fit the type.
  j.Zahl(-9223372036854775807LL - 1);
  j.Schluessel("w");
  j.Wahrheit(false);
  j.ObjektEnde();
  j.Text("z");
  j.ListeEnde();
  j.Schluessel("nichts");
  j.Null();
  j.Schluessel("o");
  j.ObjektAnfang();
  j.ObjektEnde();
  j.ObjektEnde();
  // Two spaces per level, empty lists and objects closed on the same line, no comma after a last
  // element and no line break at the end.
  EXPECT_EQ(j.Ergebnis(),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"leer\": [],\n"
            "  \"liste\": [\n"
            "    {\n"
            "      \"n\": -9223372036854775808,\n"
            "      \"w\": false\n"
            "    },\n"
            "    \"z\"\n"
            "  ],\n"
            "  \"nichts\": null,\n"
            "  \"o\": {}\n"
            "}");
}

TEST(Json, TexteBleibenGueltigWasAuchKommt) {
  // The characters <, > and & are escaped too, as are the two Unicode line separators, while byte
  // 0x7f passes unchanged. A surrogate's three bytes give three replacement characters, one per
  // byte. The explicit length in the last case keeps the zero byte and the x behind it.
  const std::pair<std::string, std::string> faelle[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"C:\\Pfad\n\tx\r", R"("C:\\Pfad\n\tx\r")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"Größe € 😀", "\"Größe € 😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Damaged bytes each become one replacement character, the rest stays.
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& [ein, aus] : faelle) {
    std::string s;
    JsonTextAnhaengen(s, ein);
    EXPECT_EQ(s, aus) << Quote(ein);
  }
}
