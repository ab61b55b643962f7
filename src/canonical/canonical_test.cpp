/*
 * Pins the canonical JSON form and the content hash of an upload to exact bytes, error texts and
 * orderings. The upload tests start from a filled sample, change single fields and look at
 * KanonischeBytes and ContentHash, while the tests of Kanonisiere feed it JSON text directly.
 * Random uploads and mutated documents then set two routes to the same text against each other,
 * with nlohmann::json as the outside parser. The random helpers draw from an engine that the
 * calling test seeds with a constant, so a failing case comes back on the next run.
 */
#include "canonical/canonical.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <utility>
#include <vector>

#include "basis/text.h"

using namespace vtro;
using namespace vtro::canonical;
using model::SaldenUpload;

namespace {

// Returned by value, so a test may alter its copy freely. Fields left unset matter too: the
// exact-bytes test expects valid_key as 0 and no member uebertrag at all.
SaldenUpload beispiel() {
  SaldenUpload u;
  u.SchemaVersion = "1.2.0";
  u.UploadID = "11111111-2222-4333-8444-555555555555";
  u.ErzeugtUm = "2026-07-03T09:12:40+02:00";
  u.Quelle.OwnerTPKey = 42;
  u.Quelle.SaldoRichtung = 1;
  u.Periode = "2026-06";
  u.Stichtag = "2026-06-30";
  model::SaldoZeile z;
  z.PartnerTPKey = 7;
  z.LtKey = 3;
  z.Eingang = 5;
  z.Ausgang = 3;
  z.Saldo = 2;
  z.Veingang = 10;
  z.Vausgang = 6;
  z.Vsaldo = 4;
  // The double 100.0 must come out as 100, because canonical numbers carry no trailing zeros.
  z.LtPriceSaldo = 100.0;
  model::Buchung b;
  b.BewegungKey = 17;
  b.KopfKey = 170;
  b.Zeit = 1782983560;
  b.ZeitISO = "2026-07-03T09:12:40";
  b.Belegnr = "LS<1>";
  b.KopfText = "Rückgabe";
  b.Bemerkung = "ok";
  b.OwnerSeite = 1;
  b.Tp1Lt = 5;
  b.Tp1LtMulti = 2;
  b.Tp2Lt = 3;
  b.Tp2LtMulti = 2;
  b.Eingang = 5;
  b.EingangMultifaktor = 2;
  b.Ausgang = 3;
  b.AusgangMultifaktor = 2;
  z.Buchungen = {b};
  u.Salden = {z};
  // Members are given by position. The last one has no value here and is expected as
  // "edit_time":null, whereas the Ladungstraeger entry below carries 5.
  u.Stammdaten.Tauschpartner = {model::StammdatenTP{7, "Mü", "", "", "", "DE", "a@b.de", false, std::nullopt}};
  u.Stammdaten.Ladungstraeger = {model::StammdatenLT{3, "EUR", "", "", "", 12.5, false, 5}};
  // Importstand and ZusammengefasstBis are not part of the hash input. They are set so that a test
  // can change them and see the hash stay the same.
  u.Importstand = model::Importstand{1, std::nullopt, std::nullopt};
  u.ZusammengefasstBis = "2026-05-31";
  return u;
}

// The error text is evaluated only when the expectation fails, so calling error() here is valid. A
// failure is recorded without ending the test, and the empty string lets the caller go on.
std::string bytes(const SaldenUpload& u) {
  auto r = KanonischeBytes(u);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

// Same pattern over ContentHash. Two failing uploads would both give an empty string and compare
// equal, but the expectation above has then already marked the test as failed.
std::string hash(const SaldenUpload& u) {
  auto r = ContentHash(u);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

}  // namespace

// Fixes how empty lists look: salden without rows is [], while the two empty lists of stammdaten
// are null. Swapping one form for the other would change the hash of every month without rows.
TEST(KanonischeBytes, LeererMonat) {
  SaldenUpload u;
  u.Periode = "2026-06";
  u.Stichtag = "2026-06-30";
  EXPECT_EQ(bytes(u),
            R"({"periode":"2026-06","salden":[],"stammdaten":{"ladungstraeger":null,"tauschpartner":null},"stichtag":"2026-06-30"})");
  // ContentHash streams the text into the digest through a sink, Sha256Hex digests it in one call;
  // both must see the same bytes.
  EXPECT_EQ(hash(u), Sha256Hex(bytes(u)));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Members are sorted at every level, and a key that is a prefix of another comes first, as ausgang
// before ausgang_multifaktor. The sample's schema_version, upload_id, quelle and the like must not
// appear.
TEST(KanonischeBytes, MitgliederAlphabetischZahlenUndTexteKanonisch) {
  EXPECT_EQ(bytes(beispiel()),
            R"({"periode":"2026-06","salden":[{"ausgang":3,"buchungen":[{"ausgang":3,"ausgang_multifaktor":2,)"
            R"("belegnr":"LS<1>","bemerkung":"ok","bewegung_key":17,"eingang":5,"eingang_multifaktor":2,)"
            R"("kopf_key":170,"kopf_text":"Rückgabe","owner_seite":1,"tp1_lt":5,"tp1_lt_multi":2,"tp2_lt":3,)"
            R"("tp2_lt_multi":2,"valid_key":0,"zeit":1782983560,"zeit_iso":"2026-07-03T09:12:40"}],"eingang":5,)"
            R"("lt_key":3,"lt_price_saldo":100,"partner_tp_key":7,"saldo":2,"vausgang":6,"veingang":10,"vsaldo":4}],)"
            R"("stammdaten":{"ladungstraeger":[{"bez1":"","bez2":"","edit_time":5,"inaktiv":false,"key":3,)"
            R"("kurzbez":"EUR","refno":"","weight":12.5}],"tauschpartner":[{"bez1":"","bez2":"","edit_time":null,)"
            R"("email":"a@b.de","inaktiv":false,"key":7,"kurzbez":"Mü","land":"DE","refno":""}]},"stichtag":"2026-06-30"})");
}

TEST(KanonischeBytes, GleicheZahlGleicheForm) {
  // 12.5 and 12.50 as the database might deliver them are one number.
  auto a = model::AusJson<model::StammdatenLT>(R"({"key":1,"weight":12.50})");
  auto b = model::AusJson<model::StammdatenLT>(R"({"key":1,"weight":12.5})");
  // Both results are dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(a && b);
  SaldenUpload u1 = beispiel(), u2 = beispiel();
  // The sample's list is replaced by the parsed entry alone, which leaves the spelling of the
  // weight as the only difference between the two uploads.
  u1.Stammdaten.Ladungstraeger = {*a};
  u2.Stammdaten.Ladungstraeger = {*b};
  EXPECT_EQ(hash(u1), hash(u2));
}

TEST(KanonischeBytes, NurDerInhaltZaehlt) {
  const SaldenUpload basis = beispiel();
  const std::string h = hash(basis);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One row of the table: a label for the failure message, a change to apply, and whether the hash
  // must move. The lambdas capture nothing, which is what lets them convert to the plain function
  // pointer.
  struct Aenderung {
    const char* was;
    void (*f)(SaldenUpload&);
    bool aendertHash;
  };
  // The rows marked false touch members that schreibeHashEingabe does not write. The rows marked
  // true include small steps: one letter's case in an address, or a default Uebertrag, which
  // counts because the member is now present at all.
  for (const Aenderung& a : {
           Aenderung{"erzeugt_um", [](SaldenUpload& u) { u.ErzeugtUm = "2027-01-01T00:00:00+01:00"; }, false},
           Aenderung{"upload_id", [](SaldenUpload& u) { u.UploadID = "x"; }, false},
           Aenderung{"content_hash", [](SaldenUpload& u) { u.ContentHash = "y"; }, false},
           Aenderung{"schema_version", [](SaldenUpload& u) { u.SchemaVersion = "9"; }, false},
           Aenderung{"quelle", [](SaldenUpload& u) { u.Quelle.SourceChangeCounters.Bewegungen = 99; }, false},
           Aenderung{"importstand", [](SaldenUpload& u) { u.Importstand.reset(); }, false},
           Aenderung{"zusammengefasst_bis", [](SaldenUpload& u) { u.ZusammengefasstBis = "2026-04-30"; }, false},
           Aenderung{"email", [](SaldenUpload& u) { u.Stammdaten.Tauschpartner[0].Email = "a@b.dE"; }, true},
           Aenderung{"uebertrag", [](SaldenUpload& u) { u.Salden[0].Uebertrag = model::Uebertrag{}; }, true},
           Aenderung{"leere buchungen",
                     [](SaldenUpload& u) {
                       u.Salden[0].Buchungen.clear();
                     },
                     true},
           Aenderung{"bemerkung leer", [](SaldenUpload& u) { u.Salden[0].Buchungen[0].Bemerkung.clear(); }, true},
           Aenderung{"preis null", [](SaldenUpload& u) { u.Salden[0].LtPriceSaldo.reset(); }, true},
           Aenderung{"stichtag", [](SaldenUpload& u) { u.Stichtag = "2026-06-29"; }, true},
       }) {
    // A fresh copy per row keeps the changes from adding up, so a moved hash can be traced to that
    // row alone.
    SaldenUpload u = basis;
    a.f(u);
    EXPECT_EQ(hash(u) != h, a.aendertHash) << a.was;
  }
}

// Walks the edge of the exact range. 9007199254740991 is 2^53−1 and passes; 9007199254740993 has
// no double of its own and rounds to 9007199254740992, which is why the message shows a number
// other than the one set.
TEST(KanonischeBytes, ZahlenJenseits2hoch53BeendenDenHash) {
  SaldenUpload u = beispiel();
  u.Salden[0].Buchungen[0].BewegungKey = 9007199254740991;
  EXPECT_TRUE(KanonischeBytes(u).has_value());
  u.Salden[0].Buchungen[0].BewegungKey = 9007199254740993;
  auto r = ContentHash(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Wert bei .salden[0].buchungen[0].bewegung_key überschreitet die exakte float64-Auflösung "
            "(9007199254740992 > 2^53−1). Die Cloud könnte den Upload deshalb ablehnen");
  u = beispiel();
  // The limit applies to the magnitude. -2^53 is itself an exact double, yet it is refused because
  // -2^53−1 would round to the same value.
  u.Salden[0].Saldo = -9007199254740992;
  r = KanonischeBytes(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Wert bei .salden[0].saldo überschreitet die exakte float64-Auflösung (-9007199254740992 > 2^53−1). Die "
            "Cloud könnte den Upload deshalb ablehnen");
  u = beispiel();
  // A floating-point member falls under the same limit as the integers. Only the start of the
  // message is compared, so the spelling of 1e16 is left open.
  u.Stammdaten.Ladungstraeger[0].Weight = 1e16;
  r = KanonischeBytes(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Wert bei .stammdaten.ladungstraeger[0].weight überschreitet"), std::string::npos);
}

// These errors carry the prefix that schreibeHashEingabe adds when the writer reports
// NichtDarstellbar. Range errors pass through without it, as the test above expects.
TEST(KanonischeBytes, NichtDarstellbaresWirdNieGehasht) {
  SaldenUpload u = beispiel();
  u.Salden[0].LtPriceSaldo = std::numeric_limits<double>::infinity();
  auto r = ContentHash(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Hash-Eingabe nicht serialisierbar: die Zahl +Inf bei .salden[0].lt_price_saldo ist in JSON nicht darstellbar");
  u = beispiel();
  u.Stammdaten.Tauschpartner[0].Bez1 = "M\xfcller";  // Latin-1, not UTF-8
  r = ContentHash(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Hash-Eingabe nicht serialisierbar: der Text bei .stammdaten.tauschpartner[0].bez1 ist kein gültiges UTF-8");
}

namespace {

// Joins zero to five whole pieces, not random bytes, so the result stays valid UTF-8. The pieces
// mix characters that need a JSON escape, such as the quote and \x01, with ones that must stay as
// they are, such as < and U+2028.
std::string zufallsText(std::mt19937_64& rng) {
  static const char* teile[] = {"a", "Z", "ü", "€", "😀", "\"", "\\", "\n", "\x01", "<", "&", "\u2028", "\x7f", "דּ", " "};
  std::string s;
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += teile[rng() % std::size(teile)];
  return s;
}

// The remainder keeps each result within ±(2^53−2), so the range check does not end a random
// upload. The cast comes before the minus sign because negating the unsigned draw would wrap
// around.
int64_t zufallsZahl(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return static_cast<int64_t>(rng() % 100);
    case 1: return -static_cast<int64_t>(rng() % 100000);
    case 2: return static_cast<int64_t>(rng() % 9007199254740991);
    default: return -static_cast<int64_t>(rng() % 9007199254740991);
  }
}

// Covers different number shapes: eighths such as 124.875, values scaled down by up to 2^79 that
// need an exponent, multiples of 1e-9, and thirds that need many digits. A draw of 0 in the last
// case gives -0.0, whose canonical form is 0.
double zufallsGleit(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return static_cast<double>(rng() % 1000) / 8;
    case 1: return std::ldexp(static_cast<double>(rng() % 1000003), -static_cast<int>(rng() % 80));
    case 2: return static_cast<double>(rng() % 100) * 1e-9;
    default: return -static_cast<double>(rng() % 100000) / 3;
  }
}

// Rows and bookings number zero to three each, so empty lists come up as well. Periode and
// Stichtag are arbitrary text, since serialising does not ask for a date.
SaldenUpload zufallsUpload(std::mt19937_64& rng) {
  SaldenUpload u;
  u.Periode = zufallsText(rng);
  u.Stichtag = zufallsText(rng);
  const int zeilen = static_cast<int>(rng() % 4);
  for (int i = 0; i < zeilen; ++i) {
    model::SaldoZeile z;
    z.PartnerTPKey = zufallsZahl(rng);
    z.LtKey = zufallsZahl(rng);
    z.Saldo = zufallsZahl(rng);
    z.Vsaldo = zufallsZahl(rng);
    if (rng() % 2) z.LtPriceSaldo = zufallsGleit(rng);
    // Braced initialisers are evaluated from left to right, so the draws keep a fixed order and
    // one seed gives the same upload with different compilers.
    if (rng() % 2) z.Uebertrag = model::Uebertrag{zufallsZahl(rng), 1, 2, 3, zufallsZahl(rng)};
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      model::Buchung b;
      b.BewegungKey = zufallsZahl(rng);
      b.ZeitISO = zufallsText(rng);
      b.Belegnr = zufallsText(rng);
      b.KopfText = zufallsText(rng);
      b.Bemerkung = zufallsText(rng);
      b.Eingang = zufallsZahl(rng);
      z.Buchungen.push_back(b);
    }
    u.Salden.push_back(z);
  }
  if (rng() % 2)
    u.Stammdaten.Tauschpartner.push_back(
        model::StammdatenTP{zufallsZahl(rng), zufallsText(rng), zufallsText(rng), "", "", zufallsText(rng), "", rng() % 2 == 0,
                            rng() % 2 ? std::optional<int64_t>(zufallsZahl(rng)) : std::nullopt});
  if (rng() % 2)
    u.Stammdaten.Ladungstraeger.push_back(
        model::StammdatenLT{zufallsZahl(rng), zufallsText(rng), "", "", "",
                            rng() % 2 ? std::optional<double>(zufallsGleit(rng)) : std::nullopt, true, std::nullopt});
  return u;
}

}  // namespace

// The direct canonical writer and the general canonicaliser over the upload's ordinary JSON
// are two independent routes; they must agree byte for byte.
TEST(KanonischeBytes, DirekterWegGleichAllgemeinerKanonisierung) {
  std::mt19937_64 rng(20260703);
  for (int i = 0; i < 300; ++i) {
    const SaldenUpload u = zufallsUpload(rng);
    // The ordinary JSON holds the whole upload, including members that are not hashed.
    auto normal = model::ZuJson(u);
    ASSERT_TRUE(normal.has_value());
    // Cut the JSON down to the four members of the hash input.
    auto baum = nlohmann::json::parse(*normal);
    // nlohmann::json keeps object keys in byte order and these keys are ASCII, so the dump arrives
    // already sorted. The comparison therefore bears on number and text forms; the rearranging of
    // members is exercised by the Kanonisiere tests.
    nlohmann::json eingabe = {{"periode", baum["periode"]},
                              {"stichtag", baum["stichtag"]},
                              {"salden", baum["salden"]},
                              {"stammdaten", baum["stammdaten"]}};
    auto allgemein = Kanonisiere(eingabe.dump());
    ASSERT_TRUE(allgemein.has_value()) << allgemein.error().Text();
    ASSERT_EQ(bytes(u), *allgemein) << *normal;
  }
}

// A large upload is hashed on a second thread in blocks: the same hash as over the whole
// canonical text, and an error late in the upload still ends the hash with its text.
TEST(KanonischeBytes, GrosserUploadInBloecken) {
  SaldenUpload u = beispiel();
  // A copy, because vector::assign must not be given a reference to an element of the vector it
  // overwrites.
  const model::SaldoZeile vorlage = u.Salden[0];
  // 3000 rows exceed the limit of 1000 above which ContentHash asks for the second thread.
  u.Salden.assign(3000, vorlage);
  for (std::size_t i = 0; i < u.Salden.size(); ++i) {
    u.Salden[i].PartnerTPKey = static_cast<int64_t>(i);
    u.Salden[i].Buchungen.assign(3, vorlage.Buchungen.at(0));
  }
  auto text = KanonischeBytes(u);
  ASSERT_TRUE(text.has_value());
  ASSERT_GT(text->size(), std::size_t{3} << 20);  // several blocks
  EXPECT_EQ(ContentHash(u).value(), Sha256Hex(*text));
  // The very last booking of the last row, so earlier blocks have already gone to the hash thread
  // when the writer fails. hashUeber must end that thread before it returns the error.
  u.Salden[2999].Buchungen[2].Eingang = 9007199254740993;
  auto r = ContentHash(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Wert bei .salden[2999].buchungen[2].eingang überschreitet die exakte float64-Auflösung "
            "(9007199254740992 > 2^53−1). Die Cloud könnte den Upload deshalb ablehnen");
}

TEST(Kanonisiere, BeispieleDesStandards) {
  auto r = Kanonisiere(
      R"({"numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],)"
      R"( "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/", "literals": [null, true, false]})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r,
            R"({"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],)"
            R"("string":"€$\u000f\nA'B\"\\\\\"/"})");
  // Keys ordered by UTF-16 code units: the emoji (D83D DE00) sorts before U+FB33 but after U+20AC.
  r = Kanonisiere(
      R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One",)"
      R"("\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r,
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\",\"ö\":\"Latin Small Letter O With "
            "Diaeresis\",\"€\":\"Euro Sign\",\"😀\":\"Emoji: Grinning Face\",\"\uFB33\":\"Hebrew Letter Dalet With Dagesh\"}");
  EXPECT_LT(VergleicheUtf16("\U0001F600", "\uE000"), 0);  // byte order would say the opposite
  // U+10FFFF starts with the unit DBFF (D800 + 3FF), which is below FFFF, so the larger code point
  // sorts first.
  EXPECT_GT(VergleicheUtf16("\uFFFF", "\U0010FFFF"), 0);
  EXPECT_LT(VergleicheUtf16("a", "ab"), 0);
  EXPECT_EQ(VergleicheUtf16("äb", "äb"), 0);
}

TEST(Kanonisiere, SchlechteEingabeKlarAbgelehnt) {
  struct Fall {
    std::string text;
    bool bereich;
    const char* fehler;
  };
  // The first 1000 brackets are accepted and the next one, at zero-based byte 1000, is refused.
  // The depth limit ends the recursion long before 5000 levels.
  const std::string tief = std::string(5000, '[') + std::string(5000, ']');
  for (const Fall& f : {
           Fall{R"({"a":1,"b":{"x":1,"y":2,"x":3}})", false, "doppelter Schlüssel \"x\" bei .b"},
           Fall{R"({"b":1,"a":2,"b":1})", false, "doppelter Schlüssel \"b\""},
           Fall{R"({"\u00fc":1,"ü":2})", false, "doppelter Schlüssel \"ü\""},
           Fall{R"({"a":[1,1e400]})", false, "die Zahl 1e400 bei .a[1] liegt außerhalb des float64-Bereichs"},
           // The document's root has no path: the place is left out, as for a duplicate key.
           Fall{"1E400", false, "die Zahl 1E400 liegt außerhalb des float64-Bereichs"},
           Fall{"-9007199254740993", true,
                "Wert überschreitet die exakte float64-Auflösung (-9007199254740992 > 2^53−1). Die Cloud könnte den "
                "Upload deshalb ablehnen"},
           Fall{R"({"a":[9007199254740993]})", true,
                "Wert bei .a[0] überschreitet die exakte float64-Auflösung (9007199254740992 > 2^53−1). Die Cloud könnte "
                "den Upload deshalb ablehnen"},
           Fall{"{\"a\":\"\xc3\x28\"}", false, "kein gültiges JSON: ungültiges UTF-8 im Text (Byte 6)"},
           Fall{tief, false, "kein gültiges JSON: mehr als 1000 Ebenen verschachtelt (Byte 1000)"},
           Fall{"{\"a\":NaN}", false, "kein gültiges JSON: unerwartetes Zeichen (Byte 5)"},
           Fall{"", false, "kein gültiges JSON: unerwartetes Ende (Byte 0)"},
           Fall{"[1] x", false, "kein gültiges JSON: weitere Zeichen nach dem Dokument (Byte 4)"},
       }) {
    auto r = Kanonisiere(f.text, f.bereich);
    // The deeply nested text has 10000 characters; the cut keeps a failure message readable.
    ASSERT_FALSE(r.has_value()) << f.text.substr(0, 60);
    EXPECT_EQ(r.error().Text(), f.fehler);
  }
  // Without the range check large numbers are rounded the ECMAScript way.
  auto r = Kanonisiere("[9007199254740993, -0, 1E400000000000000000000000000000000000000000000000000000000000]");
  EXPECT_FALSE(r.has_value());
  r = Kanonisiere("[9007199254740993,-0.0,1e-400]");
  ASSERT_TRUE(r.has_value());
  // 9007199254740993 rounds to its even neighbour, -0.0 loses its sign, and 1e-400 underflows to
  // 0. Too small is accepted, whereas too large, as in the case before, is refused.
  EXPECT_EQ(*r, "[9007199254740992,0,0]");
  r = Kanonisiere("\"nur ein Text\"");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "\"nur ein Text\"");
}

// Empty objects, also before any member was read anywhere in the document (found by the fuzz
// target: the duplicate check stepped beyond the members of an empty object).
TEST(Kanonisiere, LeereObjekte) {
  // In the second text the {} inside a is read when b already stands in the shared member list, so
  // its own range starts at index 1 and is empty. The outer object then swaps a (8 bytes) and b (6
  // bytes) within the same 15 bytes, comma included.
  for (const auto& [text, erwartet] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "{}"}, {" [ { } , {\"b\":{},\"a\":[{}]} ] ", "[{},{\"a\":[{}],\"b\":{}}]"}}) {
    auto r = Kanonisiere(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Text();
    EXPECT_EQ(*r, erwartet);
  }
  // The input the fuzz target found: refused for its syntax, after the empty object was read.
  auto r = Kanonisiere(
      R"([[{"b":[{}}],"a":[]}],-0.0,1e[[{"b":[{"d":1,"c":{}}],-0.0,12345678-"d":2,"c":{}}],"a":[]}],-0.0,1e[[{"b":[{"d":1,"c":{}}],-0.0,12345678-9017,123422345}],"98]254740992.])");
  ASSERT_FALSE(r.has_value());
  // Byte 10 is the second } after "[{": the empty object at bytes 8 and 9 is complete, and the
  // array around it can only go on with a comma or close.
  EXPECT_EQ(r.error().Text(), "kein gültiges JSON: Komma oder ] erwartet (Byte 10)");
}

namespace {

// Reference canonicaliser on nlohmann's tree, for differential checks of parsing and sorting.
void referenz(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      // Holds pointers into the tree instead of copies; they stay valid because the recursion only
      // reads it. The sort is needed since nlohmann's byte order differs from UTF-16 order once
      // characters beyond U+FFFF meet ones from U+E000 on.
      std::vector<std::pair<std::string, const nlohmann::json*>> m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(it.key(), &it.value());
      std::sort(m.begin(), m.end(), [](auto& a, auto& b) { return VergleicheUtf16(a.first, b.first) < 0; });
      out += '{';
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ',';
        // Text, number form and key comparison come from the same helpers the canonicaliser uses,
        // so a mismatch points to parsing or to the rearranging of members.
        model::TextAnhaengen(out, m[i].first);
        out += ':';
        referenz(*m[i].second, out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array:
      out += '[';
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        referenz(j[i], out);
      }
      out += ']';
      break;
    case nlohmann::json::value_t::string: model::TextAnhaengen(out, j.get<std::string>()); break;
    case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::null: out += "null"; break;
    // Integers go through double as in Kanonisierer, which reads each number as a double;
    // otherwise large ones would keep digits that the canonical form rounds away.
    case nlohmann::json::value_t::number_integer: model::EsZahlAnhaengen(out, static_cast<double>(j.get<int64_t>())); break;
    case nlohmann::json::value_t::number_unsigned: model::EsZahlAnhaengen(out, static_cast<double>(j.get<uint64_t>())); break;
    default: model::EsZahlAnhaengen(out, j.get<double>()); break;
  }
}

}  // namespace

// Mutated documents: whatever the reference parser accepts we accept with the same canonical
// form, and what it refuses we refuse (beyond the stricter rules on duplicates and range).
TEST(Kanonisiere, VergleichMitReferenzParser) {
  // The keys b, a and € are out of order on purpose of the comparison: an accepted mutant usually
  // still needs its members moved. Escaped and raw characters and several number spellings stand
  // side by side.
  const std::string vorlage =
      "{\"b\": [1, -2.5e3, 0.1, true, null, {\"\\u00e4\": \"x\\ty\", \"a\": []}], \"a\": \"\xc3\xbc\\ud83d\\ude00\", "
      "\"\xe2\x82\xac\": {\"z\": 1E2, \"y\": -0}}";
  // Mostly characters with a meaning in JSON, so that a mutant often stays close to valid. The
  // single bytes C3, BC and FF can break the UTF-8.
  const std::string zeichen = "{}[],:\"\\0123456789.eE+-tfnul \t\n\xc3\xbc\xff";
  std::mt19937_64 rng(8785);
  int angenommen = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = vorlage;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) {
      // The position may equal the length, which lets an insertion append; erasing and replacing
      // do nothing there.
      const std::size_t pos = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(pos, 1, zeichen[rng() % zeichen.size()]); break;
        case 1: if (pos < s.size()) s.erase(pos, 1); break;
        default: if (pos < s.size()) s[pos] = zeichen[rng() % zeichen.size()];
      }
    }
    auto unsere = Kanonisiere(s);
    const bool ref = nlohmann::json::accept(s);
    if (unsere.has_value()) {
      ASSERT_TRUE(ref) << s;
      std::string erwartet;
      // parse throws on bad input, but accept has just returned true for the same text.
      referenz(nlohmann::json::parse(s), erwartet);
      ASSERT_EQ(*unsere, erwartet) << s;
      ++angenommen;
    } else if (ref) {
      // A refusal that the reference does not share must name a duplicate key or a number out of
      // range; rfind with position 0 tests for the start of the text. When both refuse, nothing
      // more is compared.
      const std::string& t = unsere.error().Text();
      ASSERT_TRUE(t.rfind("doppelter Schlüssel", 0) == 0 || t.find("außerhalb des float64-Bereichs") != std::string::npos)
          << s << "\n" << t;
    }
  }
  // Guards against an empty success: if nearly all of the 20000 mutants were refused, the byte
  // comparison above would hardly ever run.
  EXPECT_GT(angenommen, 1000);
}
