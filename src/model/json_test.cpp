/*
 * Checks the JSON writer and the pull reader against exact texts: number forms, escapes, and
 * German error messages with their byte position or path. The writer tests build documents call by
 * call and inspect the output string or the status from Ende(). The reader tests run whole
 * documents through a small helper or call single read methods, and the record tests go through
 * AusJson to cover key matching and error paths. Boundary values are tried on both sides of a
 * limit, so a changed threshold shows up as a failing row. A reader holds a view of its input, so
 * the text passed in has to outlive it.
 */
#include "model/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/felder.h"
#include "model/model.h"

using namespace vtro::model;

TEST(EsZahl, WieEcmaScript) {
  // Expected texts as JavaScript's JSON.stringify prints them.
  struct Fall {
    // Compared after formatting, so the literal only has to round to the intended double.
    double d;
    const char* text;
  };
  // The rows sit on both sides of each change of form: 1e20 is written in full but 1e21 with an
  // exponent, 1e-6 in full but 1e-7 with an exponent. Beyond the shortest digits the integer part
  // is padded with zeros: 2^63 is 9223372036854775808, its shortest digits are 9223372036854776,
  // and the text becomes 9223372036854776000.
  for (const Fall& f : {
           Fall{0, "0"},
           Fall{-0.0, "0"},
           Fall{1, "1"},
           Fall{-1, "-1"},
           Fall{0.1, "0.1"},
           Fall{100.0, "100"},
           Fall{12.50, "12.5"},
           Fall{1e21, "1e+21"},
           Fall{1e20, "100000000000000000000"},
           Fall{123456789012345680000.0, "123456789012345680000"},
           Fall{1e-6, "0.000001"},
           Fall{1e-7, "1e-7"},
           Fall{1.5e-7, "1.5e-7"},
           Fall{5e-324, "5e-324"},
           Fall{-5e-324, "-5e-324"},
           Fall{1.7976931348623157e308, "1.7976931348623157e+308"},
           Fall{-1.7976931348623157e308, "-1.7976931348623157e+308"},
           Fall{9007199254740991.0, "9007199254740991"},
           Fall{9007199254740992.0, "9007199254740992"},
           Fall{9223372036854775808.0, "9223372036854776000"},
           Fall{-9223372036854775808.0, "-9223372036854776000"},
           Fall{333333333.3333333, "333333333.3333333"},
           Fall{0.000001234, "0.000001234"},
           Fall{1.2345e-7, "1.2345e-7"},
           Fall{0.1 + 0.2, "0.30000000000000004"},
           Fall{1.0 / 3, "0.3333333333333333"},
           Fall{2.0 / 3 * 1e300, "6.666666666666667e+299"},
           Fall{123e-20, "1.23e-18"},
           Fall{1e23, "1e+23"},
           Fall{295147905179352830000.0, "295147905179352830000"},
           Fall{1e-5, "0.00001"},
           Fall{999999999999999900000.0, "999999999999999900000"},
       }) {
    EXPECT_EQ(EsZahl(f.d), f.text) << f.text;
  }
}

TEST(ZahlText, GanzUndGleit) {
  int64_t i = 0;
  // The smallest int64 has no positive counterpart, so a conversion that reads the digits first
  // and negates afterwards would overflow here. One above the largest value must be refused, not
  // wrapped.
  EXPECT_TRUE(GanzAusText("-9223372036854775808", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(GanzAusText("9223372036854775808", i));
  EXPECT_FALSE(GanzAusText("1.0", i));
  EXPECT_FALSE(GanzAusText("1e2", i));
  uint64_t u = 0;
  EXPECT_TRUE(VorzeichenlosAusText("18446744073709551615", u));
  EXPECT_FALSE(VorzeichenlosAusText("-1", u));
  double d = 1;
  // Too small and too large are treated differently: underflow is accepted and gives zero, while
  // overflow makes the call return false.
  EXPECT_TRUE(GleitAusText("1e-400", d));
  EXPECT_EQ(d, 0.0);
  // The exponent fits no integer type, yet the value is a plain zero because all digits are zero.
  // The minus sign must survive, which needs signbit since -0.0 == 0.0.
  EXPECT_TRUE(GleitAusText("-0.0000e-99999999999999999999999", d));
  EXPECT_TRUE(std::signbit(d));
  // The value is 1.2e-324, less than half the smallest subnormal double (about 4.9e-324), so it
  // rounds to zero.
  EXPECT_TRUE(GleitAusText("0.00012e-320", d));
  EXPECT_EQ(d, 0.0);
  EXPECT_FALSE(GleitAusText("1e400", d));
  EXPECT_FALSE(GleitAusText("-123.5e99999999999999999999", d));
  // The size follows from digits and exponent together: 0.001e312 is 1e309, above the largest
  // double of about 1.8e308.
  EXPECT_FALSE(GleitAusText("0.001e312", d));
  EXPECT_TRUE(GleitAusText("12.50", d));
  EXPECT_EQ(d, 12.5);
}

TEST(JsonSchreiber, MinimaleEscapesUndPfadImFehler) {
  std::string out;
  JsonSchreiber s(out);
  s.ObjektAuf();
  s.Schluessel("a");
  // The explicit length 22 counts 14 one-byte characters, two bytes for ü, three for U+2028 and
  // three for U+FFFD. Slash, 0x7f, the angle brackets, the ampersand and U+2028 must come out
  // unescaped.
  s.Text(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f<>&ü\u2028\xef\xbf\xbd", 22));
  s.Schluessel("b");
  s.ArrayAuf();
  s.Ganz(std::numeric_limits<int64_t>::min());
  s.Gleit(100.0);
  s.Null();
  s.Bool(false);
  s.ArrayZu();
  s.ObjektZu();
  ASSERT_TRUE(s.Ende().has_value());
  EXPECT_EQ(out, "{\"a\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f<>&ü\u2028\xef\xbf\xbd\",\"b\":[-9223372036854775808,100,null,false]}");

  struct Fall {
    // A plain function pointer is enough because the lambdas capture nothing; each writes one
    // value that JSON cannot carry.
    void (*schreibe)(JsonSchreiber&);
    const char* fehler;
  };
  for (const Fall& f : {
           // The three texts fail for different reasons: 0xff occurs nowhere in UTF-8, 0xc3 lacks
           // its continuation byte, and ed a0 80 would encode the surrogate U+D800.
           Fall{[](JsonSchreiber& w) { w.Text("\xff"); }, "der Text bei .x[1].y ist kein gültiges UTF-8"},
           Fall{[](JsonSchreiber& w) { w.Text("\xc3"); }, "der Text bei .x[1].y ist kein gültiges UTF-8"},
           Fall{[](JsonSchreiber& w) { w.Text("\xed\xa0\x80"); }, "der Text bei .x[1].y ist kein gültiges UTF-8"},
           Fall{[](JsonSchreiber& w) { w.Gleit(std::nan("")); }, "die Zahl NaN bei .x[1].y ist in JSON nicht darstellbar"},
           Fall{[](JsonSchreiber& w) { w.Gleit(-INFINITY); }, "die Zahl -Inf bei .x[1].y ist in JSON nicht darstellbar"},
       }) {
    std::string o;
    JsonSchreiber w(o);
    // The bad value sits in an object that is the second element of an array. The 1 takes index 0,
    // so the path reads .x[1].y and exercises key, index and key again.
    w.ObjektAuf();
    w.Schluessel("x");
    w.ArrayAuf();
    w.Ganz(1);
    w.ObjektAuf();
    w.Schluessel("y");
    f.schreibe(w);
    // The closing calls still run after the error, as they would in a caller that checks once at
    // the end. They must neither replace the first error nor change its path, which Ende() then
    // reports.
    w.ObjektZu();
    w.ArrayZu();
    w.ObjektZu();
    auto st = w.Ende();
    ASSERT_FALSE(st.has_value()) << f.fehler;
    EXPECT_EQ(st.error().Text(), f.fehler);
    EXPECT_EQ(w.Art(), JsonSchreiber::FehlerArt::NichtDarstellbar);
  }
}

TEST(JsonSchreiber, KanonischGanzzahlenAlsFloatUndBereich) {
  std::string out;
  JsonSchreiber s(out, JsonSchreiber::Modus::Kanonisch);
  s.ArrayAuf();
  // 2^53−1 is the last value that Ganz writes through its digit path in canonical mode; larger
  // ones are cast to double first. 2^53+1 has no double of its own and rounds to the even
  // neighbour 2^53, and the int64 maximum rounds up to 2^63.
  s.Ganz(9007199254740991);
  s.Ganz(9007199254740993);  // becomes the double 2^53
  s.Ganz(std::numeric_limits<int64_t>::max());
  s.ArrayZu();
  ASSERT_TRUE(s.Ende().has_value());
  EXPECT_EQ(out, "[9007199254740991,9007199254740992,9223372036854776000]");

  std::string o2;
  // The third argument switches on the range check. The previous writer left it off and therefore
  // accepted the same kind of value in rounded form.
  JsonSchreiber b(o2, JsonSchreiber::Modus::Kanonisch, true);
  b.ObjektAuf();
  b.Schluessel("z");
  b.ArrayAuf();
  // The limit holds for the magnitude: −(2^53−1) passes as element 0, and the next value down
  // fails as element 1, hence .z[1] in the message.
  b.Ganz(-9007199254740991);
  b.Ganz(-9007199254740992);
  b.ArrayZu();
  b.ObjektZu();
  auto st = b.Ende();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(b.Art(), JsonSchreiber::FehlerArt::Bereich);
  EXPECT_EQ(st.error().Text(),
            "Wert bei .z[1] überschreitet die exakte float64-Auflösung (-9007199254740992 > 2^53−1). Die Cloud "
            "könnte den Upload deshalb ablehnen");
}

TEST(JsonSchreiber, SenkeBekommtAllesInStuecken) {
  std::string out, gesammelt;
  int aufrufe = 0;
  JsonSchreiber s(out);
  s.SetzeSenke(
      [&](std::string_view teil) {
        gesammelt += teil;
        ++aufrufe;
      },
      16);
  // One record {"nummer":0} is 12 bytes. With the opening bracket the buffer holds 13, below the
  // threshold of 16; a comma and the second record bring it to 26.
  s.ArrayAuf();
  for (int i = 0; i < 10; ++i) {
    s.ObjektAuf();
    s.Schluessel("nummer");
    s.Ganz(i);
    s.ObjektZu();
  }
  s.ArrayZu();
  ASSERT_TRUE(s.Ende().has_value());
  EXPECT_GT(aufrufe, 2);
  // The first 24 bytes reach into the second record, so the comma between records has to survive
  // the hand-over. The closing bracket arrives with the rest that Ende() passes on.
  EXPECT_EQ(gesammelt.substr(0, 24), "[{\"nummer\":0},{\"nummer\":");
  EXPECT_EQ(gesammelt.back(), ']');
  EXPECT_TRUE(out.empty());
}

namespace {
// Reads any document completely; returns "" or the error text.
std::string pruefe(std::string_view text, int tiefe = kMaxTiefe) {
  // Ende() runs only if the value itself was read, so the first error is the one reported.
  // Fehler() may be called only after a failure, because it dereferences an optional.
  JsonLeser l(text, tiefe);
  if (l.Ueberspringe() && l.Ende()) return "";
  return l.Fehler().Text();
}
}  // namespace

TEST(JsonLeser, GrammatikStreng) {
  // Covers the less usual valid forms: a negative zero, an upper-case exponent, all four white
  // space characters, an escaped surrogate pair, an escaped slash and a raw four-byte character.
  for (const char* gut : {"0", "-0", "1.5e+10", "-0.0E-3", "\"\"", "[]", "{}", " \t\r\n{ \"a\" : [ 1 , null , true ] } ",
                          "\"\\ud83d\\ude00\"", "\"\\u00fc\\/\"", "\"\xf0\x9f\x98\x80\""}) {
    EXPECT_EQ(pruefe(gut), "") << gut;
  }
  struct Fall {
    std::string_view text;
    const char* fehler;
  };
  for (const Fall& f : {
           Fall{"", "kein gültiges JSON: unerwartetes Ende (Byte 0)"},
           Fall{"01", "kein gültiges JSON: Zahl mit führender Null (Byte 1)"},
           Fall{"1.", "kein gültiges JSON: Zahl ohne Nachkommastellen (Byte 2)"},
           Fall{"1e", "kein gültiges JSON: Zahl ohne Exponent (Byte 2)"},
           Fall{"+1", "kein gültiges JSON: unerwartetes Zeichen (Byte 0)"},
           Fall{"NaN", "kein gültiges JSON: unerwartetes Zeichen (Byte 0)"},
           Fall{"nul", "kein gültiges JSON: ungültiges Literal (Byte 0)"},
           Fall{"[1,]", "kein gültiges JSON: unerwartetes Zeichen (Byte 3)"},
           Fall{"[1 2]", "kein gültiges JSON: Komma oder ] erwartet (Byte 3)"},
           Fall{"{\"a\" 1}", "kein gültiges JSON: Doppelpunkt erwartet (Byte 5)"},
           Fall{"{\"a\":1,}", "kein gültiges JSON: Schlüssel erwartet (Byte 7)"},
           Fall{"{a:1}", "kein gültiges JSON: Schlüssel erwartet (Byte 1)"},
           Fall{"{\"a\":1", "kein gültiges JSON: Objekt nicht abgeschlossen (Byte 6)"},
           Fall{"\"abc", "kein gültiges JSON: Text nicht abgeschlossen (Byte 4)"},
           Fall{"\"a\nb\"", "kein gültiges JSON: Steuerzeichen im Text (Byte 2)"},
           Fall{"\"\\x\"", "kein gültiges JSON: ungültige Escape-Sequenz im Text (Byte 1)"},
           Fall{"\"\\u12G4\"", "kein gültiges JSON: ungültige \\u-Sequenz (Byte 3)"},
           Fall{"\"\\ud800\"", "kein gültiges JSON: einzelnes Surrogat im Text (Byte 7)"},
           Fall{"\"\\udc00\\ud800\"", "kein gültiges JSON: einzelnes Surrogat im Text (Byte 7)"},
           Fall{"\"\xff\"", "kein gültiges JSON: ungültiges UTF-8 im Text (Byte 1)"},
           Fall{"\"\xc3\"", "kein gültiges JSON: ungültiges UTF-8 im Text (Byte 1)"},
           Fall{"\"\xe0\x80\xaf\"", "kein gültiges JSON: ungültiges UTF-8 im Text (Byte 1)"},
           Fall{"\"\xed\xa0\x80\"", "kein gültiges JSON: ungültiges UTF-8 im Text (Byte 1)"},
           Fall{"{} {}", "kein gültiges JSON: weitere Zeichen nach dem Dokument (Byte 3)"},
           Fall{"\xef\xbb\xbf{}", "kein gültiges JSON: unerwartetes Zeichen (Byte 0)"},
           Fall{std::string_view("[1]\0", 4), "kein gültiges JSON: weitere Zeichen nach dem Dokument (Byte 3)"},
       }) {
    EXPECT_EQ(pruefe(f.text), f.fehler) << f.text;
  }
}

TEST(JsonLeser, TiefeBegrenztOhneAbsturz) {
  // The input opens 100 times more levels than allowed. The reader has to stop at the 1001st
  // bracket, which is byte 1000, instead of following the nesting down.
  std::string tief(100000, '[');
  EXPECT_EQ(pruefe(tief), "kein gültiges JSON: mehr als 1000 Ebenen verschachtelt (Byte 1000)");
  // Exactly 1000 levels are still accepted, so the limit is inclusive. Objects count like arrays,
  // as the 1001 nested members below show.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(pruefe(ok), "");
  std::string objekte;
  for (int i = 0; i < 1001; ++i) objekte += "{\"a\":";
  EXPECT_NE(pruefe(objekte).find("mehr als 1000 Ebenen"), std::string::npos);
}

TEST(JsonLeser, TextWirdDekodiert) {
  JsonLeser l("\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0041\\u00fc\\u20ac\\ud83d\\ude00ü\"");
  std::string t;
  ASSERT_TRUE(l.Text(t));
  EXPECT_EQ(t, "a\"b\\c/d\b\f\n\r\tAü€😀ü");
}

// Texts are scanned 16 and 8 bytes at a time; every special byte must be found wherever it falls
// within or across those words, on writing and on reading back.
TEST(Text, SonderzeichenAnJederStelle) {
  struct Fall {
    std::string zeichen;
    std::string json;  // its form inside a JSON string; empty: not UTF-8, refused
  };
  const Fall faelle[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\x01'), "\\u0001"}, {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"}, {"é", "é"}, {"€", "€"}, {"\xff", ""}, {"\xc3", ""},
      // The edges of well-formed UTF-8: overlong forms, surrogates, beyond U+10FFFF, cut short.
      {"\xc2\x80", "\xc2\x80"}, {"\xed\x9f\xbf", "\xed\x9f\xbf"}, {"\xee\x80\x80", "\xee\x80\x80"},
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"}, {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xc0\x80", ""}, {"\xc1\xbf", ""}, {"\xe0\x9f\xbf", ""}, {"\xed\xa0\x80", ""}, {"\xed\xbf\xbf", ""},
      {"\xf0\x8f\xbf\xbf", ""}, {"\xf4\x90\x80\x80", ""}, {"\xf5\x80\x80\x80", ""}, {"\xe2\x82", ""},
      {"\xf0\x9f\x98", ""}, {"\x80", ""}, {"\xe2\x28\xa1", ""},
  };
  for (const Fall& f : faelle) {
    // Lengths up to 40 span two 16-byte words plus an 8-byte one. With the special character at
    // each possible place this gives 861 texts per row, with runs of plain bytes before and after
    // it.
    for (std::size_t laenge = 0; laenge <= 40; ++laenge) {
      for (std::size_t stelle = 0; stelle <= laenge; ++stelle) {
        const std::string vorn(stelle, 'a'), hinten(laenge - stelle, 'z');
        const std::string text = vorn + f.zeichen + hinten;
        // The leading x shows that TextAnhaengen appends and does not replace.
        std::string out = "x";
        const bool ok = TextAnhaengen(out, text);
        SCOPED_TRACE(testing::Message() << "Zeichen " << f.json << " Länge " << laenge << " Stelle " << stelle);
        if (f.json.empty()) {
          EXPECT_FALSE(ok);
          // Named so that it outlives the reader, which only views it. The expected byte is the
          // opening quote plus the run before the character, so the position is that of the
          // sequence's first byte, even if a later byte is the wrong one.
          const std::string json = "\"" + text + "\"";
          JsonLeser l(json);
          std::string gelesen;
          EXPECT_FALSE(l.Text(gelesen));
          EXPECT_EQ(l.Fehler().Text(), "kein gültiges JSON: ungültiges UTF-8 im Text (Byte " +
                                           std::to_string(1 + stelle) + ")");
          continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, "x\"" + vorn + f.json + hinten + "\"");
        // The x was there before the call and is not part of the length.
        EXPECT_EQ(TextLaenge(text), out.size() - 1);
        JsonLeser l(std::string_view(out).substr(1));
        // Old content makes sure that Text replaces the string, in contrast to TextAnhaengen.
        std::string gelesen = "alt";
        ASSERT_TRUE(l.Text(gelesen));
        EXPECT_EQ(gelesen, text);
        std::string_view sicht;
        // A second reader is needed because the first has consumed the string. The view points
        // into out, or into the reader's own buffer when there are escapes, so l2 must still be
        // alive at the comparison.
        JsonLeser l2(std::string_view(out).substr(1));
        ASSERT_TRUE(l2.TextSicht(sicht));
        EXPECT_EQ(sicht, text);
      }
    }
  }
  // Control characters and an unfinished text are refused at their byte, also after long runs.
  for (std::size_t stelle : {0u, 7u, 8u, 9u, 23u}) {
    const std::string lauf(stelle, 'q');
    const std::string mitTab = "\"" + lauf + "\t\"", offen = "\"" + lauf;
    JsonLeser a(mitTab);
    std::string t;
    EXPECT_FALSE(a.Text(t));
    EXPECT_EQ(a.Fehler().Text(), "kein gültiges JSON: Steuerzeichen im Text (Byte " + std::to_string(1 + stelle) + ")");
    JsonLeser b(offen);
    EXPECT_FALSE(b.Text(t));
    EXPECT_EQ(b.Fehler().Text(), "kein gültiges JSON: Text nicht abgeschlossen (Byte " + std::to_string(1 + stelle) + ")");
  }
}

// Keys with escapes are decoded; the path in an error names the member being read.
TEST(Datensatz, SchluesselMitEscapeUndPfad) {
  auto a = AusJson<Ack>(R"({"comm\u0061nd_id":"c1","status":"ok"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->CommandID, "c1");
  // The first element is read without error although it has no status; the index in the path must
  // then have moved on to 1.
  auto b = AusJson<CommandAckRequest>(R"({"acks":[{"command_id":"c1"},{"status":7}]})");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "bei .acks[1].status: erwartet ein Text, gefunden die Zahl 7");
}

// Integers are read in one pass up to 18 digits and the general way beyond; both must agree on
// every boundary, for signed and unsigned targets.
TEST(JsonLeser, GanzeZahlenAnDenGrenzen) {
  struct Fall {
    const char* text;
    std::optional<int64_t> ganz;    // nullopt: refused
    std::optional<uint64_t> ohne;   // nullopt: refused
  };
  // KurzeGanzeZahl takes at most 18 digits, so 999999999999999999 is the last value for the
  // one-pass way and 10^18 already needs the general one. A minus sign is refused for unsigned
  // targets even in -0. For 01, a fraction or an exponent the short way returns false without
  // consuming anything, and the general way must refuse them too.
  const Fall faelle[] = {
      {"0", 0, 0},
      {"-0", 0, std::nullopt},
      {"7", 7, 7},
      {"-7", -7, std::nullopt},
      {"999999999999999999", 999999999999999999, 999999999999999999u},
      {"-999999999999999999", -999999999999999999, std::nullopt},
      {"1000000000000000000", 1000000000000000000, 1000000000000000000u},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"12.0", std::nullopt, std::nullopt},
      {"12e1", std::nullopt, std::nullopt},
      {"12E1", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-a", std::nullopt, std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.text);
    // The 5 behind the number checks that reading stopped exactly at the literal's end; a byte too
    // many or too few would spoil the second element.
    const std::string doc = std::string("[") + f.text + ",5]";
    {
      JsonLeser l(doc);
      std::vector<int64_t> v;
      const bool ok = LiesWert(l, v) && l.Ende();
      // The error text is fetched only on failure, since there is no error object to dereference
      // after success.
      ASSERT_EQ(ok, f.ganz.has_value()) << (ok ? "" : l.Fehler().Text());
      if (ok) {
        EXPECT_EQ(v, (std::vector<int64_t>{*f.ganz, 5}));
      }
    }
    {
      JsonLeser l(doc);
      std::vector<uint64_t> v;
      const bool ok = LiesWert(l, v) && l.Ende();
      ASSERT_EQ(ok, f.ohne.has_value()) << (ok ? "" : l.Fehler().Text());
      if (ok) {
        EXPECT_EQ(v, (std::vector<uint64_t>{*f.ohne, 5}));
      }
    }
  }
  // A number at the very end of the input.
  JsonLeser l("42");
  int64_t v = 0;
  ASSERT_TRUE(LiesWert(l, v) && l.Ende());
  EXPECT_EQ(v, 42);
}

// Members are looked for in their declared order first; a key that only starts like the
// expected one, members in another order and an escaped spelling must still land right.
TEST(Datensatz, SchluesselInAndererReihenfolgeUndMitGleichemAnfang) {
  // The longer key comes before its own beginning in three places, such as tp1_lt_multi before
  // tp1_lt, so comparing only the start of a key would fill the wrong member. The escaped key
  // decodes to eingang_x, which is no member; its 8 must be dropped and not reach Eingang, which
  // stays 5.
  auto b = AusJson<Buchung>(
      R"({"owner_seite":1,"tp1_lt_multi":4,"tp1_lt":3,"tp2_lt_multi":7,"eingang_multifaktor":2,"eingang":5,)"
      R"("zeit_iso":"x","zeit":9,"bewegung_key":1,"ein\u0067ang_x":8,"kopf_key" : 6})");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->OwnerSeite, 1);
  EXPECT_EQ(b->Tp2LtMulti, 7);
  EXPECT_EQ(b->EingangMultifaktor, 2);
  EXPECT_EQ(b->Eingang, 5);
  EXPECT_EQ(b->Tp1LtMulti, 4);
  EXPECT_EQ(b->Tp1Lt, 3);
  EXPECT_EQ(b->ZeitISO, "x");
  EXPECT_EQ(b->Zeit, 9);
  EXPECT_EQ(b->BewegungKey, 1);
  EXPECT_EQ(b->KopfKey, 6);
  // Both spellings decode to bewegung_key. Duplicates are thus recognised by the decoded key, and
  // the record is refused instead of keeping either value.
  auto d = AusJson<Buchung>(R"({"bewegung_key":1,"bewegung_k\u0065y":2})");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "bei .bewegung_key: Schlüssel mehrfach angegeben");
}
