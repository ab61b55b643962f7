// Checks, conversion and outcome of one command, against a recording Speicher.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "basis/kontext.h"
#include "commands/testhilfe.h"
#include "db/pq.h"

namespace vtro::commands {
namespace {

using basis::Ergebnis;
using basis::Error;
using basis::Kontext;
using test::Bestaetigung;
using test::Hinweis;
using test::Kommando;

// Taken from the header's constants, while the expected reasons below spell the type names out.
// Renaming a constant therefore shows up as failing cases instead of passing unnoticed.
const std::string kConf(kTypBestaetigung);
const std::string kHinw(kTypHinweis);

// Records every row it is given and answers from a queue (default: inserted).
class Aufzeichner : public db::Speicher {
 public:
  // Rows are kept in call order, so a test can check both what was handed over and that nothing
  // was handed over at all.
  std::vector<db::StagingZeile> bestaetigungen;
  std::vector<db::HinweisZeile> hinweise;
  // One queue serves both insert methods: the next insert takes the front answer, whichever table
  // it is for. Tests must queue answers in the order of their calls.
  std::deque<Ergebnis<db::InsertErgebnis>> antworten;

  // The row is recorded before the answer is chosen, so an insert that is answered with an error
  // still counts in the vector.
  Ergebnis<db::InsertErgebnis> InsertBestaetigung(const Kontext&, const db::StagingZeile& z) override {
    bestaetigungen.push_back(z);
    return antwort();
  }
  Ergebnis<db::InsertErgebnis> InsertHinweis(const Kontext&, const db::HinweisZeile& h) override {
    hinweise.push_back(h);
    return antwort();
  }

 private:
  // The front element is moved out before pop_front destroys it. An empty queue means "inserted",
  // so tests that care only about the conversion need not queue anything.
  Ergebnis<db::InsertErgebnis> antwort() {
    if (antworten.empty()) return db::InsertEingefuegt;
    auto a = std::move(antworten.front());
    antworten.pop_front();
    return a;
  }
};

// Loaded on first use and shared by all tests. The result is dereferenced without a check because
// no test here can give a meaningful answer without the zone.
const timeutil::Zone& berlin() {
  static const timeutil::Zone z = *timeutil::Zeitzone();
  return z;
}

// The three quarters of a second are deliberate input: the acknowledgements must read
// 09:20:00+02:00, which shows that the time is cut to whole seconds and not carried on.
timeutil::Zeitpunkt jetzt() { return *timeutil::ParseInstant("2026-07-03T07:20:00.75Z"); }

// n counts copies, not bytes or characters of the result: mal("€", 255) is 255 characters but 765
// bytes in UTF-8. That difference is what the length tests rely on. With n of 0 or less the result
// is empty.
std::string mal(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The expected wording is written out here and not built with the ackgrund functions, so a change
// to a text that reaches the cloud makes these tests fail.
const std::string kZeitpunkt = "ein RFC-3339-Zeitpunkt, z. B. 2026-07-03T09:12:40+02:00 (der Wert bleibt beim Kunden)";
const std::string kPayloadConf =
    "payload ist nicht lesbar — erwartet wird ein JSON-Objekt der Form stage_confirmation (der Wert bleibt beim Kunden)";
const std::string kPayloadHinw =
    "payload ist nicht lesbar — erwartet wird ein JSON-Objekt der Form stage_hinweis (der Wert bleibt beim Kunden)";
// Expected reason for a text that must stay on one line but has no length limit in its wording:
// snapshot_id, bestaetigt_von and betrifft_email. A line break inside such a value is enough for a
// refusal.
std::string einzeilig(const std::string& feld) {
  return feld + " ist nicht lesbar — erwartet wird ein einzeiliger Text ohne Steuerzeichen (der Wert bleibt beim Kunden)";
}
// Expected reason for the free texts kommentar and detail. Line feed and tab are allowed there,
// but NUL, DEL-like and C1 control characters are not, even when the JSON carries them as valid
// escapes.
std::string mehrzeilig(const std::string& feld) {
  return feld +
         " ist nicht lesbar — erwartet wird ein Text ohne Steuerzeichen ausser Zeilenumbruch und Tabulator (der Wert "
         "bleibt beim Kunden)";
}
// Expected reason for the texts that the staging tables index. They follow the one-line rule and
// also the limit of 255 characters, so 256 characters are the shortest value refused for length.
std::string indiziert(const std::string& feld) {
  return feld +
         " ist nicht lesbar — erwartet wird ein einzeiliger Text aus hoechstens 255 Zeichen ohne Steuerzeichen (der "
         "Wert bleibt beim Kunden)";
}
// Expected reason for a frozen quantity that is a valid whole number in the JSON but does not fit
// the 32-bit column. A fraction in the same place is refused earlier, as an unreadable payload.
std::string int32(const std::string& feld) {
  return feld +
         " ist nicht lesbar — erwartet wird eine ganze Zahl von -2147483648 bis 2147483647 (der Wert bleibt beim "
         "Kunden)";
}

// One command that must be acknowledged "failed" with exactly `grund`. `geheim` is a value of
// the command that the connector could not read: it must not appear in any reason.
struct Fall {
  // Shown by SCOPED_TRACE when a case fails. A leading number is the position of the check in its
  // conversion, with H marking the hint's checks.
  std::string name;
  model::Command kommando;
  std::string grund;
  // Empty when the case has no unreadable value. Otherwise it must not occur in the fixed wording
  // of any reason either: the time without a zone ends in :41 because the example in kZeitpunkt
  // ends in :40, and the 32-bit cases use 2147483650 and 2147483651 because the reason itself
  // names 2147483647 and 2147483648.
  std::string geheim;
};

// Each case starts from a valid payload or command and changes only the members it names; an empty
// replacement leaves the member out. Both tests below run over the same list, so a new case is
// checked for its reason and for leaked values at once.
std::vector<Fall> faelle() {
  // Shared by two cases, bewegung_key 0 and -5: for a confirmation a negative key gets this reason
  // and not the "ist negativ" one that a dispute gets.
  const std::string bewegung0 =
      "decision=confirmed verlangt bewegung_key >= 1 (buchungsgenaue Bestaetigung)";
  // Several cases break more than one rule to pin the order of the checks. With tp_key 0, lt_key
  // -3 and saldo_richtung 2 the reason must be about the keys, and an empty command_id wins over
  // an unknown type. A quoted type is shortened to 60 characters: of 70 letters, 54 remain,
  // followed by the 6 characters of " [...]".
  return {
      // The command itself.
      {"typ unbekannt", Kommando("c", "stage_foo", Bestaetigung()),
       R"(unbekannter Kommandotyp "stage_foo" (unterstuetzt: "stage_confirmation", "stage_hinweis"))", ""},
      {"typ 70 Zeichen", Kommando("c", mal("t", 70), Bestaetigung()),
       "unbekannter Kommandotyp \"" + mal("t", 54) +
           R"( [...]" (unterstuetzt: "stage_confirmation", "stage_hinweis"))",
       ""},
      {"typ leer", Kommando("c", "", Bestaetigung()),
       R"(unbekannter Kommandotyp "" (unterstuetzt: "stage_confirmation", "stage_hinweis"))", ""},
      {"typ mit Grossbuchstaben", Kommando("c", "Stage_Confirmation", Bestaetigung()),
       R"(unbekannter Kommandotyp "Stage_Confirmation" (unterstuetzt: "stage_confirmation", "stage_hinweis"))", ""},
      {"command_id leer", Kommando("", kConf, Bestaetigung()),
       "command_id fehlt — ohne sie gibt es keinen Dublettenschutz", ""},
      {"command_id leer, Typ unbekannt", Kommando("", "x", Bestaetigung()),
       "command_id fehlt — ohne sie gibt es keinen Dublettenschutz", ""},
      {"command_id zu lang", Kommando(mal("i", 256), kConf, Bestaetigung()),
       "command_id ist nicht lesbar — erwartet wird eine Kennung aus 1 bis 255 Zeichen ohne Steuerzeichen (der Wert "
       "bleibt beim Kunden)",
       mal("i", 256)},
      {"command_id mit Tabulator", Kommando("GEHEIM-ID\t1", kHinw, Hinweis()),
       "command_id ist nicht lesbar — erwartet wird eine Kennung aus 1 bis 255 Zeichen ohne Steuerzeichen (der Wert "
       "bleibt beim Kunden)",
       "GEHEIM-ID"},

      // Confirmation: the checks in their order.
      {"2 payload Liste", Kommando("c", kConf, "[]"), kPayloadConf, ""},
      {"2 payload null", Kommando("c", kConf, "null"), kPayloadConf, ""},
      {"2 payload fehlt", Kommando("c", kConf, ""), kPayloadConf, ""},
      {"2 kein JSON", Kommando("c", kConf, R"({"tp_key": GEHEIM-JSON)"), kPayloadConf, "GEHEIM-JSON"},
      {"2 Text statt Zahl", Kommando("c", kConf, Bestaetigung({{"tp_key", R"("GEHEIM-TP")"}})), kPayloadConf,
       "GEHEIM-TP"},
      {"2 Zahl statt Text", Kommando("c", kConf, Bestaetigung({{"kommentar", "31415926"}})), kPayloadConf, "31415926"},
      {"2 Bruch fuer ganze Zahl", Kommando("c", kConf, Bestaetigung({{"lt_key", "12.75"}})), kPayloadConf, "12.75"},
      {"2 Zahl zu gross", Kommando("c", kConf, Bestaetigung({{"bewegung_key", "98765432109876543210"}})),
       kPayloadConf, "98765432109876543210"},
      {"2 Objekt statt Zahl", Kommando("c", kConf, Bestaetigung({{"saldo_richtung", R"({"x":"GEHEIM-OBJ"})"}})),
       kPayloadConf, "GEHEIM-OBJ"},
      {"2 soll mit Bruch", Kommando("c", kConf, Bestaetigung({{"soll", R"({"tp1_lt":0.5,"zeit":1})"}})), kPayloadConf,
       "0.5"},
      {"2 ungueltiges UTF-8", Kommando("c", kConf, Bestaetigung({{"kommentar", "\"GEHEIM-UTF\xff\xfe\""}})),
       kPayloadConf, "GEHEIM-UTF"},
      {"2 rohes Steuerzeichen", Kommando("c", kConf, Bestaetigung({{"kommentar", "\"GEHEIM-ROH\x01\""}})),
       kPayloadConf, "GEHEIM-ROH"},
      {"2 einsames Surrogat", Kommando("c", kConf, Bestaetigung({{"kommentar", R"("GEHEIM-SUR\ud800")"}})),
       kPayloadConf, "GEHEIM-SUR"},
      {"2 Rest nach dem Objekt", Kommando("c", kConf, Bestaetigung() + "x"), kPayloadConf, ""},
      {"2 Glied doppelt", Kommando("c", kConf, Bestaetigung({{"tp_key", "2,\"tp_key\":3"}})), kPayloadConf, ""},
      {"3 Entscheidung", Kommando("c", kConf, Bestaetigung({{"decision", R"("maybe")"}, {"tp_key", "0"}})),
       R"(unbekannte Entscheidung "maybe")", ""},
      {"3 Entscheidung fehlt", Kommando("c", kConf, Bestaetigung({{"decision", ""}})), R"(unbekannte Entscheidung "")",
       ""},
      {"3 Entscheidung mit Steuerzeichen", Kommando("c", kConf, Bestaetigung({{"decision", R"("a\nb\u0000")"}})),
       R"(unbekannte Entscheidung "a b")", ""},
      {"4 Schluessel", Kommando("c", kConf, Bestaetigung({{"tp_key", "0"}, {"lt_key", "-3"}, {"saldo_richtung", "2"}})),
       "tp_key=0/lt_key=-3 sind ungueltig", ""},
      {"4 nur lt_key", Kommando("c", kConf, Bestaetigung({{"lt_key", "0"}})), "tp_key=2/lt_key=0 sind ungueltig", ""},
      {"5 Richtung", Kommando("c", kConf, Bestaetigung({{"saldo_richtung", "0"}, {"bewegung_key", "0"}})),
       "saldo_richtung=0, erlaubt sind nur 1 und -1", ""},
      {"6 confirmed ohne Buchung", Kommando("c", kConf, Bestaetigung({{"bewegung_key", "0"}, {"soll", "null"}})),
       bewegung0, ""},
      {"6 confirmed negative Buchung", Kommando("c", kConf, Bestaetigung({{"bewegung_key", "-5"}})), bewegung0, ""},
      {"7 confirmed ohne soll", Kommando("c", kConf, Bestaetigung({{"soll", "null"}})),
       "decision=confirmed verlangt soll — ohne die eingefrorenen Werte koennte der Import keine Drift erkennen", ""},
      {"8 corrected ohne Menge",
       Kommando("c", kConf, Bestaetigung({{"decision", R"("corrected")"}, {"korrektur_menge", "null"}})),
       "decision=corrected verlangt korrektur_menge", ""},
      {"9 disputed negative Buchung",
       Kommando("c", kConf, Bestaetigung({{"decision", R"("disputed")"}, {"bewegung_key", "-1"}})),
       "bewegung_key=-1 ist negativ", ""},
      {"10 uebertrag_bis leer", Kommando("c", kConf, Bestaetigung({{"uebertrag_bis", R"("")"}})),
       "uebertrag_bis ist nicht lesbar — erwartet wird ein Tag der Form 2026-09-30 (der Wert bleibt beim Kunden)", ""},
      {"10 uebertrag_bis gibt es nicht", Kommando("c", kConf, Bestaetigung({{"uebertrag_bis", R"("2026-02-30")"}})),
       "uebertrag_bis ist nicht lesbar — erwartet wird ein Tag der Form 2026-09-30 (der Wert bleibt beim Kunden)",
       "2026-02-30"},
      {"10 uebertrag_bis deutsch", Kommando("c", kConf, Bestaetigung({{"uebertrag_bis", R"("30.09.2026")"}})),
       "uebertrag_bis ist nicht lesbar — erwartet wird ein Tag der Form 2026-09-30 (der Wert bleibt beim Kunden)",
       "30.09.2026"},
      {"11 ohne Zone", Kommando("c", kConf, Bestaetigung({{"bestaetigt_um", R"("2026-07-03T09:12:41")"}})),
       "bestaetigt_um ist nicht lesbar — erwartet wird " + kZeitpunkt, "2026-07-03T09:12:41"},
      {"11 Tag gibt es nicht", Kommando("c", kConf, Bestaetigung({{"bestaetigt_um", R"("2026-02-29T10:00:00Z")"}})),
       "bestaetigt_um ist nicht lesbar — erwartet wird " + kZeitpunkt, "2026-02-29"},
      {"11 Stunde 24", Kommando("c", kConf, Bestaetigung({{"bestaetigt_um", R"("2026-07-03T24:00:00Z")"}})),
       "bestaetigt_um ist nicht lesbar — erwartet wird " + kZeitpunkt, "T24:00"},
      {"11 fehlt", Kommando("c", kConf, Bestaetigung({{"bestaetigt_um", ""}})),
       "bestaetigt_um ist nicht lesbar — erwartet wird " + kZeitpunkt, ""},
      // What the staging table could never take.
      {"Kennung zu lang", Kommando("c", kConf, Bestaetigung({{"cloud_confirmation_id", '"' + mal("K", 256) + '"'}})),
       indiziert("cloud_confirmation_id"), mal("K", 256)},
      {"periode mit Steuerzeichen", Kommando("c", kConf, Bestaetigung({{"periode", R"("GEHEIM-P\u001b[2J")"}})),
       indiziert("periode"), "GEHEIM-P"},
      {"snapshot_id mehrzeilig", Kommando("c", kConf, Bestaetigung({{"snapshot_id", R"("GEHEIM-S\n")"}})),
       einzeilig("snapshot_id"), "GEHEIM-S"},
      {"kommentar mit NUL", Kommando("c", kConf, Bestaetigung({{"kommentar", R"("GEHEIM-K\u0000x")"}})),
       mehrzeilig("kommentar"), "GEHEIM-K"},
      {"kommentar mit C1", Kommando("c", kConf, Bestaetigung({{"kommentar", R"("GEHEIM-C\u0085x")"}})),
       mehrzeilig("kommentar"), "GEHEIM-C"},
      {"bestaetigt_von mit DEL", Kommando("c", kConf, Bestaetigung({{"bestaetigt_von", R"("GEHEIM-V\u007f")"}})),
       einzeilig("bestaetigt_von"), "GEHEIM-V"},
      {"soll ausserhalb 32 Bit", Kommando("c", kConf, Bestaetigung({{"soll", R"({"tp2_lt_multi":2147483650})"}})),
       int32("soll.tp2_lt_multi"), "2147483650"},
      {"soll negativ ausserhalb 32 Bit", Kommando("c", kConf, Bestaetigung({{"soll", R"({"tp1_lt":-2147483651})"}})),
       int32("soll.tp1_lt"), "2147483651"},

      // Hint: the checks in their order.
      {"H2 payload Text", Kommando("h", kHinw, R"("GEHEIM-H")"), kPayloadHinw, "GEHEIM-H"},
      {"H2 Zahl statt Text", Kommando("h", kHinw, Hinweis({{"text", "27182818"}})), kPayloadHinw, "27182818"},
      {"H2 ungueltiges UTF-8", Kommando("h", kHinw, Hinweis({{"detail", "\"GEHEIM-D\xc3(\""}})), kPayloadHinw,
       "GEHEIM-D"},
      {"H3 ohne Kennung", Kommando("h", kHinw, Hinweis({{"cloud_hinweis_id", R"("")"}, {"art", R"("")"}})),
       "cloud_hinweis_id fehlt — ohne sie gibt es keinen Dublettenschutz", ""},
      {"H4 art nur Leerraum", Kommando("h", kHinw, Hinweis({{"art", R"(" \t\u3000 ")"}, {"tp_key", "0"}})),
       "art fehlt", ""},
      {"H5 tp_key", Kommando("h", kHinw, Hinweis({{"tp_key", "0"}, {"lt_key", "-1"}})), "tp_key=0 ist ungueltig", ""},
      {"H6 lt_key", Kommando("h", kHinw, Hinweis({{"lt_key", "-1"}})), "lt_key=-1 ist negativ", ""},
      {"H7 text leer", Kommando("h", kHinw, Hinweis({{"text", R"("  \n ")"}})),
       "text fehlt — eine Wiedervorlage ohne Text teilt A nichts mit", ""},
      {"H8 erkannt_um", Kommando("h", kHinw, Hinweis({{"erkannt_um", R"("gestern GEHEIM-E")"}})),
       "erkannt_um ist nicht lesbar — erwartet wird " + kZeitpunkt, "GEHEIM-E"},
      {"H art zu lang", Kommando("h", kHinw, Hinweis({{"art", '"' + mal("a", 300) + '"'}})), indiziert("art"),
       mal("a", 300)},
      {"H Kennung mit Steuerzeichen", Kommando("h", kHinw, Hinweis({{"cloud_hinweis_id", R"("GEHEIM-I\u0007")"}})),
       indiziert("cloud_hinweis_id"), "GEHEIM-I"},
      {"H betrifft_email mehrzeilig",
       Kommando("h", kHinw, Hinweis({{"betrifft_email", R"("a@b.example\r\nBcc: GEHEIM-M")"}})),
       einzeilig("betrifft_email"), "GEHEIM-M"},
      {"H detail mit NUL", Kommando("h", kHinw, Hinweis({{"detail", R"("GEHEIM-N\u0000")"}})), mehrzeilig("detail"),
       "GEHEIM-N"},
  };
}

// A broken rule is an outcome and not an error: the result must hold a "failed" acknowledgement,
// since an error would make the cloud deliver the same unusable command again.
TEST(Verarbeite, JedeGescheiterteRegelGibtFailedMitIhremGrundUndSchreibtNichts) {
  const auto ktx = Kontext::Hintergrund();
  for (const Fall& f : faelle()) {
    SCOPED_TRACE(f.name);
    // A fresh recorder for each case, so that the two empty vectors checked at the end speak for
    // this case alone.
    Aufzeichner s;
    auto a = Verarbeite(ktx, s, berlin(), jetzt(), f.kommando);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, "failed");
    EXPECT_EQ(a->Fehler, f.grund);
    // The id comes back unchanged even when it is itself the reason for the refusal, as with the
    // empty or the 256-character id. Only the reason text must keep the value out.
    EXPECT_EQ(a->CommandID, f.kommando.CommandID);
    // 07:20:00.75Z in summer time: two hours are added and the fraction is dropped.
    EXPECT_EQ(a->VerarbeitetUm, "2026-07-03T09:20:00+02:00");
    // Both vectors are checked, so a refused command can neither reach its own table nor end up in
    // the other one.
    EXPECT_TRUE(s.bestaetigungen.empty());
    EXPECT_TRUE(s.hinweise.empty());
  }
}

// Collects first and compares afterwards, because each reason is held against the unreadable
// values of all cases and not only its own.
TEST(Verarbeite, KeinGrundEnthaeltEinenUnlesbarenWert) {
  std::vector<std::string> gruende, geheim;
  Aufzeichner s;
  for (const Fall& f : faelle()) {
    auto a = Verarbeite(Kontext::Hintergrund(), s, berlin(), jetzt(), f.kommando);
    ASSERT_TRUE(a) << f.name;
    gruende.push_back(a->Fehler);
    // An empty string is found at position 0 of every text, so a case without an unreadable value
    // would make each comparison below fail.
    if (!f.geheim.empty()) geheim.push_back(f.geheim);
  }
  // Keeps the test from passing without having compared much, for example after the geheim column
  // of the list was emptied.
  ASSERT_GE(geheim.size(), 30u);
  for (const auto& g : gruende)
    for (const auto& w : geheim) EXPECT_EQ(g.find(w), std::string::npos) << "Grund " << g << " enthält " << w;
}

// Calls the conversions directly with the wrong type. The payload of the first call is a valid
// confirmation, so only the type check can refuse it.
TEST(Umwandlung, DieKonversionenPruefenIhrenTyp) {
  auto z = ZuStagingZeile(Kommando("c", kHinw, Bestaetigung()), berlin());
  ASSERT_FALSE(z);
  const DauerhaftFehler* d = z.error().Als<DauerhaftFehler>();
  // Als gives a null pointer when the chain holds no such identity, so this must be an ASSERT
  // before the pointer is used below.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Grund.Text(), R"(Kommandotyp "stage_hinweis" ist keine Bestaetigung)");
  EXPECT_EQ(z.error().Text(), d->Grund.Text());

  auto h = ZuHinweisZeile(Kommando("h", "stage_" + mal("ü", 80), Hinweis()), berlin());
  ASSERT_FALSE(h);
  ASSERT_NE(h.error().Als<DauerhaftFehler>(), nullptr);
  // The type has 6 + 80 characters. "stage_" plus 48 "ü" plus the 6 characters of " [...]" makes
  // 60, so the cut counts characters: 48 "ü" are 96 bytes, and a cut by bytes would keep fewer of
  // them or split one.
  EXPECT_EQ(h.error().Text(), "Kommandotyp \"stage_" + mal("ü", 48) + " [...]\" ist kein Hinweis");

  // The identity survives wrapping.
  const Error gewickelt = Error::Umhuellen("Kontext: ", Dauerhaft(ackgrund::Regel("art fehlt", {})));
  // Callers may put context in front of an error, so a permanent failure must be recognised by its
  // identity in the chain and not by comparing the text.
  ASSERT_NE(gewickelt.Als<DauerhaftFehler>(), nullptr);
  EXPECT_EQ(gewickelt.Als<DauerhaftFehler>()->Grund.Text(), "art fehlt");
}

// Compares every member of the row by itself, so that two swapped members of the same type are
// noticed where their values differ. The comment carries a line feed and a tab, which must arrive
// unchanged.
TEST(Umwandlung, BestaetigungWirdVollstaendigAbgebildet) {
  auto z = ZuStagingZeile(
      Kommando("cmd-7", kConf,
               Bestaetigung({{"kommentar", R"("Zeile 1\nZeile 2\t„Ende“")"}, {"uebertrag_bis", R"("2026-03-31")"}})),
      berlin());
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(z->CommandID, "cmd-7");
  EXPECT_EQ(z->CloudConfirmationID, "conf-1");
  EXPECT_EQ(z->SnapshotID, "snap-1");
  EXPECT_EQ(z->Periode, "2026-06");
  EXPECT_EQ(z->Stichtag, "2026-06-30");
  EXPECT_EQ(z->TPKey, 2);
  EXPECT_EQ(z->LtKey, 1);
  EXPECT_EQ(z->BewegungKey, 4711);
  EXPECT_EQ(z->Decision, "confirmed");
  // The optional quantity stays absent for a confirmation and must not turn into 0, which would be
  // a real correction value.
  EXPECT_EQ(z->KorrekturMenge, std::nullopt);
  EXPECT_EQ(z->Kommentar, "Zeile 1\nZeile 2\t„Ende“");
  EXPECT_EQ(z->BestaetigtVon, "WEB:R-2");
  // 2026-07-03T07:12:40Z is 09:12:40 on a Berlin wall clock.
  EXPECT_EQ(z->BestaetigtUmZeit, timeutil::TageSeitEpoche(2026, 7, 3) * 86400 + 9 * 3600 + 12 * 60 + 40);
  EXPECT_EQ(z->SaldoRichtung, 1);
  // The two counters differ by one in the test payload, so mixing them up makes one of these two
  // lines fail.
  EXPECT_EQ(z->SourceCounterBewegungen, 10);
  EXPECT_EQ(z->SourceCounterBewegungenKopf, 11);
  EXPECT_EQ(z->SollTp1Lt, 12);
  EXPECT_EQ(z->SollTp1LtMulti, 1);
  // A frozen quantity of 0 has to arrive as the value 0. An empty optional compares unequal to 0,
  // so this line also fails if zero were treated as absent.
  EXPECT_EQ(z->SollTp2Lt, 0);
  EXPECT_EQ(z->SollTp2LtMulti, 1);
  EXPECT_EQ(z->SollZeit, 1782983560);  // already wall-clock seconds: unchanged
  EXPECT_EQ(z->SollSaldo, -12.0);
  EXPECT_EQ(z->SollKopfKey, 900);
  EXPECT_EQ(z->SollTp1Key, 1);
  EXPECT_EQ(z->SollTp2Key, 2);
  EXPECT_EQ(z->UebertragBis, "2026-03-31");
}

// Values just inside the rules, as the counterpart to faelle(), which holds the values just
// outside them.
TEST(Umwandlung, GrenzfaelleDerRegeln) {
  // A balance-level dispute (bewegung_key 0) without soll: every Soll field NULL, the counters
  // 0 when absent, the direction set.
  auto z = ZuStagingZeile(Kommando("c", kConf,
                                   Bestaetigung({{"decision", R"("disputed")"},
                                                 {"bewegung_key", "0"},
                                                 {"soll", ""},
                                                 {"source_change_counters", ""},
                                                 {"saldo_richtung", "-1"},
                                                 {"uebertrag_bis", "null"},
                                                 {"cloud_confirmation_id", R"("")"},
                                                 {"kommentar", ""}})),
                          berlin());
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(z->BewegungKey, 0);
  EXPECT_EQ(z->SaldoRichtung, -1);
  // Absent counters become 0 and not NULL, unlike the Soll fields below, where the absence itself
  // has to stay visible.
  EXPECT_EQ(z->SourceCounterBewegungen, 0);
  EXPECT_EQ(z->SourceCounterBewegungenKopf, 0);
  // Tests whether a value is present, not what it is: a field set to 0 would make this fail just
  // like any other number.
  EXPECT_FALSE(z->SollTp1Lt || z->SollTp1LtMulti || z->SollTp2Lt || z->SollTp2LtMulti || z->SollZeit ||
               z->SollSaldo || z->SollKopfKey || z->SollTp1Key || z->SollTp2Key);
  // A JSON null means "no date". An empty string does not: faelle() expects it to be refused as an
  // unreadable day.
  EXPECT_EQ(z->UebertragBis, std::nullopt);
  // An empty cloud_confirmation_id passes, whereas an empty cloud_hinweis_id is refused.
  EXPECT_EQ(z->CloudConfirmationID, "");

  // "corrected" with a quantity of 0 passes; a fraction is kept.
  z = ZuStagingZeile(
      Kommando("c", kConf, Bestaetigung({{"decision", R"("corrected")"}, {"korrektur_menge", "0"}})), berlin());
  ASSERT_TRUE(z) << z.error().Text();
  // Zero is a quantity like any other here. Only a missing quantity is refused for "corrected", so
  // the check must ask for presence and not for a non-zero value.
  EXPECT_EQ(z->KorrekturMenge, 0.0);
  z = ZuStagingZeile(
      Kommando("c", kConf, Bestaetigung({{"decision", R"("corrected")"}, {"korrektur_menge", "-12.5"}})), berlin());
  ASSERT_TRUE(z) << z.error().Text();
  // -12.5 has an exact binary representation, so comparing for equality is sound; a value such as
  // -12.1 would need more thought.
  EXPECT_EQ(z->KorrekturMenge, -12.5);

  // The 32-bit limits themselves pass; a fraction of a second and any offset are accepted.
  z = ZuStagingZeile(Kommando("c", kConf,
                              Bestaetigung({{"soll", R"({"tp1_lt":2147483647,"tp2_lt":-2147483648})"},
                                            {"bestaetigt_um", R"("2026-07-03T09:12:40.999-03:30")"}})),
                     berlin());
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(z->SollTp1Lt, 2147483647);
  // The minus is applied to the literal 2147483648, which does not fit a 32-bit int; the suffix
  // gives it a type that is wide enough.
  EXPECT_EQ(z->SollTp2Lt, -2147483648LL);
  // 12:42:40Z is 14:42:40 in Berlin summer time; the fraction is cut off.
  EXPECT_EQ(z->BestaetigtUmZeit, timeutil::TageSeitEpoche(2026, 7, 3) * 86400 + 14 * 3600 + 42 * 60 + 40);

  // A command id of exactly 255 characters (of several bytes each) is accepted.
  EXPECT_TRUE(ZuStagingZeile(Kommando(mal("€", 255), kConf, Bestaetigung()), berlin()));

  // art and text are checked trimmed and kept as they came.
  auto h = ZuHinweisZeile(Kommando("h", kHinw, Hinweis({{"art", R"(" mail_bounce ")"}, {"text", R"("\tText\n")"}})),
                          berlin());
  ASSERT_TRUE(h) << h.error().Text();
  // Trimming serves only the test for emptiness. The spaces around the value reach the row, while
  // an art made of nothing but white space is refused in faelle().
  EXPECT_EQ(h->Art, " mail_bounce ");
  EXPECT_EQ(h->Text, "\tText\n");
}

// The hint's counterpart to the full comparison above, here in winter time, so that a fixed offset
// of two hours would be noticed in ErkanntUmZeit.
TEST(Umwandlung, HinweisWirdVollstaendigAbgebildet) {
  // Winter time: 2026-01-15T07:00:00Z is 08:00 in Berlin.
  auto h = ZuHinweisZeile(Kommando("h-1", kHinw, Hinweis({{"lt_key", "3"}, {"erkannt_um", R"("2026-01-15T07:00:00Z")"}})),
                          berlin());
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->CommandID, "h-1");
  EXPECT_EQ(h->CloudHinweisID, "ev-1");
  EXPECT_EQ(h->Art, "mail_bounce");
  EXPECT_EQ(h->TPKey, 2);
  EXPECT_EQ(h->LtKey, 3);
  EXPECT_EQ(h->SnapshotID, "snap-1");
  EXPECT_EQ(h->Periode, "2026-06");
  EXPECT_EQ(h->Stichtag, "2026-06-30");
  EXPECT_EQ(h->BetrifftEmail, "dispo@partner.example");
  EXPECT_EQ(h->Text, "Die E-Mail an dispo@partner.example kam nicht an.");
  EXPECT_EQ(h->Detail, "550 5.1.1 user unknown");
  EXPECT_EQ(h->ErkanntUmZeit, timeutil::TageSeitEpoche(2026, 1, 15) * 86400 + 8 * 3600);
}

// Stands for an error from the server. The four names are given in the order of the struct's
// members, and the message is always "Meldung", a word that no expected acknowledgement contains:
// what the server says must not travel to the cloud.
db::PgFehler pg(std::string sqlstate, std::string constraint = "", std::string spalte = "", std::string tabelle = "") {
  return {std::move(sqlstate), std::move(constraint), std::move(spalte), std::move(tabelle), "Meldung"};
}

// The four queued answers belong to the first four calls, in this order: three confirmations, then
// one hint. The fifth call finds the queue empty and is therefore answered with "inserted".
TEST(Verarbeite, AusgangJeEinfuegeergebnis) {
  const auto ktx = Kontext::Hintergrund();
  Aufzeichner s;
  s.antworten.push_back(db::InsertEingefuegt);
  s.antworten.push_back(db::InsertDublette);
  // The database error sits one level down in the chain, as under a prefix added by a caller, and
  // must still be classed by its SQLSTATE. The next answer carries it at the top.
  s.antworten.push_back(Error::Umhuellen(
      "Staging-Insert fehlgeschlagen: ",
      Error::Mit(pg("23514", "saldo_bestaetigung_confirm_row_chk", "", "saldo_bestaetigung"), "verletzt")));
  s.antworten.push_back(Error::Mit(pg("42703", "", "", ""), "Spalte fehlt"));

  const model::Command k = Kommando("cmd-1", kConf, Bestaetigung());
  auto a = Verarbeite(ktx, s, berlin(), jetzt(), k);
  ASSERT_TRUE(a);
  // Compares the whole acknowledgement, so the empty reason of a successful command is checked as
  // well.
  EXPECT_EQ(*a, (model::Ack{"cmd-1", "processed", "", "2026-07-03T09:20:00+02:00"}));
  a = Verarbeite(ktx, s, berlin(), jetzt(), k);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "duplicate");
  a = Verarbeite(ktx, s, berlin(), jetzt(), k);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "failed");
  // The reason names the constraint and the table but leaves out the column, whose name is empty
  // here. The prefix and the message text do not appear either.
  EXPECT_EQ(a->Fehler,
            "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 23514, Bedingung saldo_bestaetigung_confirm_row_chk, "
            "Tabelle saldo_bestaetigung)");
  a = Verarbeite(ktx, s, berlin(), jetzt(), Kommando("h-1", kHinw, Hinweis()));
  ASSERT_TRUE(a);
  // With all names empty the reason shrinks to the SQLSTATE alone, without empty brackets or stray
  // commas.
  EXPECT_EQ(a->Fehler, "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 42703)");
  // These counts must be taken before the last call below, which records a fourth confirmation.
  // The refused rows are included, as the recorder stores a row before it answers.
  EXPECT_EQ(s.bestaetigungen.size(), 3u);
  EXPECT_EQ(s.hinweise.size(), 1u);

  // Winter time gives +01:00.
  a = Verarbeite(ktx, s, berlin(), *timeutil::ParseInstant("2026-12-24T18:00:00Z"), k);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->VerarbeitetUm, "2026-12-24T19:00:00+01:00");
}

// The opposite of the failed cases: these causes may pass, so there must be no acknowledgement
// that would stop the cloud from delivering the command again.
TEST(Verarbeite, VoruebergehendeFehlerWerdenZurueckgegeben) {
  const auto ktx = Kontext::Hintergrund();
  // Four forms of a passing cause: an error without any database details, SQLSTATE 57014 for a
  // cancelled statement, 54000 for an exceeded server limit, and a cancellation wrapped in a
  // prefix. Having an SQLSTATE is thus not enough to count as permanent.
  const Error faelle[] = {
      Error("Verbindung zur Datenbank verloren"),
      Error::Mit(pg("57014"), "canceling statement"),
      Error::Mit(pg("54000"), "index row size"),
      Error::Umhuellen("Staging-Insert fehlgeschlagen: ", Error(basis::ErrAbgebrochen)),
  };
  for (const Error& e : faelle) {
    Aufzeichner s;
    s.antworten.push_back(e);
    auto a = Verarbeite(ktx, s, berlin(), jetzt(), Kommando("c", kConf, Bestaetigung()));
    ASSERT_FALSE(a) << e.Text();
    // The error comes back with its text unchanged, so the prefix of the wrapped case appears once
    // and Verarbeite adds none of its own.
    EXPECT_EQ(a.error().Text(), e.Text());
    // A caller that looks for this identity would otherwise take the passing failure for a
    // permanent one.
    EXPECT_EQ(a.error().Als<DauerhaftFehler>(), nullptr);
  }
}

}  // namespace
}  // namespace vtro::commands
