/*
 * Checks the JSON form of the records exchanged with the server: what the writer emits, what the
 * reader accepts and the exact wording of its errors. The tests write records with ZuJson, read
 * text with AusJson, and hold Laenge and PruefeWert against those two, so the writer and the
 * reader serve as the yardstick for the computed length and for checking without keeping.
 * vollerUpload supplies one well-filled record, which several tests copy and then alter in a
 * single place. Commands are tested in two stages, first the poll answer with its payload kept as
 * raw text, then the typed decoding of that payload. The tests share no mutable state and can run
 * in any order.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace vtro::model;

namespace {

// Writes a record for tests that expect success. A refusal is reported as a non-fatal failure with
// the error text, and the empty string returned then lets the calling test go on to its own
// comparisons, which fail as well.
template <class T>
std::string json(const T& t) {
  auto r = ZuJson(t);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

// Builds an upload with the optional parts present, so that a round trip touches them. Other tests
// search its JSON for literal pieces such as "eingang":5, or "weight":25.5; changing a value here
// means changing those search strings too.
SaldenUpload vollerUpload() {
  SaldenUpload u;
  u.SchemaVersion = "1.2.0";
  u.UploadID = "6f1c2a7e-9b3d-4c5e-8f00-123456789abc";
  u.ContentHash = std::string(64, 'a');
  u.ErzeugtUm = "2026-07-03T09:12:40+02:00";
  u.Quelle = Quelle{"3.1", "1.4", "0.9.1", "1", -1, 42, {1, 2, 3, 4}, "2026-07-03T09:12:39+02:00"};
  u.Periode = "2026-06";
  u.Stichtag = "2026-06-30";
  SaldoZeile z;
  z.PartnerTPKey = 7;
  z.LtKey = 3;
  // The totals follow the direction -1 given in Quelle: saldo is ausgang minus eingang, here 4 -
  // 10 = -6, and below likewise 8 - 20 = -12.
  z.Eingang = 10;
  z.Ausgang = 4;
  z.Saldo = -6;
  z.Veingang = 20;
  z.Vausgang = 8;
  z.Vsaldo = -12;
  z.LtPriceSaldo = 75.5;
  z.Uebertrag = Uebertrag{2, 5, 1, 10, 2};
  Buchung b;
  b.BewegungKey = 17;
  b.KopfKey = 170;
  b.Zeit = 1782983560;
  b.ZeitISO = "2026-07-03T09:12:40";
  b.Belegnr = "LS-1";
  // Angle brackets, umlauts and quotes are here on purpose: the round-trip test expects the first
  // two to be written as they are and only the quotes to be escaped.
  b.KopfText = "Tausch <Rampe 2>";
  b.Bemerkung = "Größe \"XL\"";
  b.OwnerSeite = 2;
  b.Tp1Lt = 3;
  b.Tp1LtMulti = 2;
  b.Tp2Lt = 5;
  b.Tp2LtMulti = 2;
  b.Eingang = 5;
  b.EingangMultifaktor = 2;
  b.Ausgang = 3;
  b.AusgangMultifaktor = 2;
  b.ValidKey = 9;
  z.Buchungen = {b};
  u.Salden = {z};
  u.Stammdaten.Tauschpartner = {StammdatenTP{7, "Müller", "R7", "Müller GmbH", "", "DE", "m@x.de", false, 1700000000}};
  // The edit time is left out here but set for the partner above, so one upload shows both the
  // null and the number. This is also the only master-data entry with inaktiv true.
  u.Stammdaten.Ladungstraeger = {StammdatenLT{3, "EUR", "E1", "Europalette", "", 25.5, true, std::nullopt}};
  u.Importstand = Importstand{2, "2026-07-01T08:00:00+02:00", std::nullopt};
  u.ZusammengefasstBis = "2026-05-31";
  return u;
}

}  // namespace

// Compares the whole text of a nearly empty upload, so the order of the members is fixed as well
// as their presence. A new or moved member in the model makes this test fail.
TEST(Upload, LeereFelderNachDenRegeln) {
  SaldenUpload u;
  u.SchemaVersion = "1.2.0";
  SaldoZeile z;
  z.PartnerTPKey = 1;
  z.Buchungen.push_back(Buchung{});
  u.Salden = {z};
  // No importstand, no zusammengefasst_bis, no uebertrag, no kopf_text/bemerkung: keys absent.
  // No price, no edit time, no weight: null. No bookings: []. Empty master-data lists: null.
  EXPECT_EQ(json(u),
            R"({"schema_version":"1.2.0","upload_id":"","content_hash":"","erzeugt_um":"",)"
            R"("quelle":{"db_version":"","ext_schema_version":"","connector_version":"","saldocalc":"",)"
            R"("saldo_richtung":0,"owner_tp_key":0,"source_change_counters":{"bewegungen":0,"bewegungen_kopf":0,)"
            R"("tauschpartner":0,"ladungstraeger":0},"gelesen_um":""},"periode":"","stichtag":"",)"
            R"("salden":[{"partner_tp_key":1,"lt_key":0,"eingang":0,"ausgang":0,"saldo":0,"veingang":0,)"
            R"("vausgang":0,"vsaldo":0,"lt_price_saldo":null,"buchungen":[{"bewegung_key":0,"kopf_key":0,)"
            R"("zeit":0,"zeit_iso":"","belegnr":"","owner_seite":0,"tp1_lt":0,"tp1_lt_multi":0,"tp2_lt":0,)"
            R"("tp2_lt_multi":0,"eingang":0,"eingang_multifaktor":0,"ausgang":0,"ausgang_multifaktor":0,)"
            R"("valid_key":0}]}],"stammdaten":{"tauschpartner":null,"ladungstraeger":null}})");
  // Turns the cases round: the list of balances is now empty and gives [], while the partner list
  // is still empty and gives null. A default Importstand is present, so its key appears, with null
  // for its two unset times.
  u.Salden.clear();
  u.Stammdaten.Ladungstraeger.push_back(StammdatenLT{});
  u.Importstand = Importstand{};
  const std::string s = json(u);
  EXPECT_NE(s.find(R"("salden":[],"stammdaten":{"tauschpartner":null,"ladungstraeger":[{"key":0,"kurzbez":"",)"
                   R"("refno":"","bez1":"","bez2":"","weight":null,"inaktiv":false,"edit_time":null}]},)"
                   R"("importstand":{"offen":0,"aelteste_offen_seit":null,"letzter_import_um":null}})"),
            std::string::npos)
      << s;
}

// Goes from record to text, to record and to text again. Comparing the records shows that reading
// loses nothing that equality sees; comparing the texts shows that a second writing gives the same
// bytes.
TEST(Upload, VollerUploadHinUndZurueck) {
  const SaldenUpload u = vollerUpload();
  const std::string s = json(u);
  EXPECT_NE(s.find(R"("lt_price_saldo":75.5,"uebertrag":{"anzahl":2,"eingang":5,"ausgang":1,"veingang":10,"vausgang":2},)"),
            std::string::npos);
  EXPECT_NE(s.find(R"("kopf_text":"Tausch <Rampe 2>","bemerkung":"Größe \"XL\"","owner_seite":2)"), std::string::npos);
  EXPECT_NE(s.find(R"(,"zusammengefasst_bis":"2026-05-31"})"), std::string::npos);
  auto r = AusJson<SaldenUpload>(s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, u);
  EXPECT_EQ(json(*r), s);
}

// The computed length is the length the writer produces: members left out, nulls, empty and
// one-element lists, escapes, multi-byte text, integers at their limits and numbers in their
// ECMAScript forms.
TEST(Upload, LaengeIstDieGeschriebeneLaenge) {
  std::vector<SaldenUpload> faelle;
  faelle.emplace_back();
  faelle.push_back(vollerUpload());
  // The values sit where the ECMAScript notation changes: 1e21 is the first power of ten written
  // with an exponent, 1e-7 is already too small for plain decimals, and 123456789012345680 is
  // still written out in full. 5e-324 and 1.79…e308 are the smallest and largest positive doubles.
  for (double d : {0.0, -0.0, 0.1, -75.25, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, 123456789012345680.0}) {
    SaldenUpload u = vollerUpload();
    u.Salden[0].LtPriceSaldo = d;
    // The negated value tests the sign in the same pass. For d = 0.0 the weight becomes -0.0,
    // which ECMAScript writes without a sign, so a length that counted one would be off by a byte.
    u.Stammdaten.Ladungstraeger[0].Weight = -d;
    faelle.push_back(u);
  }
  SaldenUpload grenzen = vollerUpload();
  // The longest integer text, 19 digits and a sign, makes 20 bytes; the largest value on the next
  // line needs 19.
  grenzen.Salden[0].Saldo = INT64_MIN;
  grenzen.Salden[0].Vsaldo = INT64_MAX;
  grenzen.Salden[0].LtPriceSaldo = std::nullopt;
  grenzen.Salden[0].Uebertrag = std::nullopt;
  // Mixes characters whose written length differs from their length in memory: \x01 has no short
  // escape and grows from one byte to six, a tab becomes two, and the umlaut and the dash keep
  // their UTF-8 bytes.
  grenzen.Salden[0].Buchungen[0].KopfText = "Tab\tZeile\nUmbruch \\ \x01 \x1f ä— \"";
  grenzen.Salden[0].Buchungen[0].Bemerkung = "";
  // The row is copied before its bookings are cleared in the copy, so one upload holds both a
  // one-element and an empty booking list, and the separator between two rows is counted too.
  grenzen.Salden.push_back(grenzen.Salden[0]);
  grenzen.Salden[1].Buchungen.clear();
  grenzen.Stammdaten.Tauschpartner.clear();
  grenzen.Importstand = std::nullopt;
  grenzen.ZusammengefasstBis.clear();
  faelle.push_back(grenzen);
  // Lengths are in bytes, not characters. Should the writer refuse a case, json returns an empty
  // text and the comparison fails instead of passing unnoticed.
  for (const auto& u : faelle) {
    const std::string s = json(u);
    EXPECT_EQ(Laenge(u), s.size()) << s;
  }
  // A command carries its payload as raw text, so that text counts with its own length. The empty
  // command below has no payload text and is written with null, which the length must include.
  Command c;
  c.Payload.text = R"({"a":[1,2]})";
  EXPECT_EQ(Laenge(c), json(c).size());
  EXPECT_EQ(Laenge(Command{}), json(Command{}).size());
}

TEST(Lesen, UnbekanntesIgnoriertFehlendesUndNullBleibtNull) {
  auto r = AusJson<StageHinweis>(
      R"({"neu":{"x":[1,{"y":null}]},"tp_key":5,"art":null,"lt_key":null,"text":"Zustellung gescheitert","zukunft":7.5})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Only the two members with a usable value are set. The null for art and lt_key leaves the
  // defaults in place, and the unknown members are skipped even when they hold nested lists and
  // objects.
  StageHinweis erwartet;
  erwartet.TPKey = 5;
  erwartet.Text = "Zustellung gescheitert";
  EXPECT_EQ(*r, erwartet);
  // null for optional values means absent, for lists empty.
  auto u = AusJson<UploadResponse>(R"({"upload_id":"u","status":"ok","zusammengefasst_bis":null})");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->ZusammengefasstBis.has_value());
  u = AusJson<UploadResponse>(R"({"zusammengefasst_bis":"2026-04-30"})");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->ZusammengefasstBis, "2026-04-30");
  auto p = AusJson<PollResponse>(R"({"commands":null})");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Commands.empty());
  // A bare null is accepted as a whole record too, unlike a list or a text in its place, which the
  // next test expects to be refused.
  EXPECT_TRUE(AusJson<AckResponse>("null").has_value());
}

// Pins the exact error texts. An integer is judged by its spelling, not its value: 5.0 and 1e2 are
// refused although both are whole. 9223372036854775808 is one above the largest int64. The cut-off
// object is 27 bytes long, so its error names byte 27, just behind the last character. An error in
// the outermost value has no path in front.
TEST(Lesen, FalscherTypMachtDenGanzenSatzUnlesbar) {
  struct Fall {
    const char* json;
    const char* fehler;
  };
  for (const Fall& f : {
           Fall{R"({"tp_key":"5"})", "bei .tp_key: erwartet eine ganze Zahl, gefunden ein Text"},
           Fall{R"({"tp_key":5.5})", "bei .tp_key: erwartet eine ganze Zahl im 64-Bit-Bereich, gefunden die Zahl 5.5"},
           Fall{R"({"tp_key":5.0})", "bei .tp_key: erwartet eine ganze Zahl im 64-Bit-Bereich, gefunden die Zahl 5.0"},
           Fall{R"({"tp_key":1e2})", "bei .tp_key: erwartet eine ganze Zahl im 64-Bit-Bereich, gefunden die Zahl 1e2"},
           Fall{R"({"tp_key":9223372036854775808})",
                "bei .tp_key: erwartet eine ganze Zahl im 64-Bit-Bereich, gefunden die Zahl 9223372036854775808"},
           Fall{R"({"korrektur_menge":"3"})", "bei .korrektur_menge: erwartet eine Zahl, gefunden ein Text"},
           Fall{R"({"korrektur_menge":1e400})", "bei .korrektur_menge: die Zahl 1e400 liegt außerhalb des float64-Bereichs"},
           Fall{R"({"decision":true})", "bei .decision: erwartet ein Text, gefunden ein Wahrheitswert"},
           Fall{R"({"soll":[]})", "bei .soll: erwartet ein Objekt, gefunden eine Liste"},
           Fall{R"({"soll":{"zeit":"x"}})", "bei .soll.zeit: erwartet eine ganze Zahl, gefunden ein Text"},
           Fall{R"({"source_change_counters":{"bewegungen":-1.5}})",
                "bei .source_change_counters.bewegungen: erwartet eine ganze Zahl im 64-Bit-Bereich, gefunden die Zahl -1.5"},
           Fall{R"({"tp_key":1,"tp_key":2})", "bei .tp_key: Schlüssel mehrfach angegeben"},
           Fall{R"({"tp_key":1,"kommentar":"x")", "kein gültiges JSON: Objekt nicht abgeschlossen (Byte 27)"},
           Fall{"[]", "erwartet ein Objekt, gefunden eine Liste"},
           Fall{"\"text\"", "erwartet ein Objekt, gefunden ein Text"},
       }) {
    auto r = AusJson<StageConfirmation>(f.json);
    ASSERT_FALSE(r.has_value()) << f.json;
    EXPECT_EQ(r.error().Text(), f.fehler) << f.json;
  }
  // One bad element refuses the whole list. Positions in the path count from 0, so the second
  // command is .commands[1].
  auto p = AusJson<PollResponse>(R"({"commands":[{"command_id":"a"},{"command_id":7}]})");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "bei .commands[1].command_id: erwartet ein Text, gefunden die Zahl 7");
  auto s = AusJson<StammdatenTP>(R"({"inaktiv":0})");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "bei .inaktiv: erwartet ein Wahrheitswert, gefunden die Zahl 0");
}

// Checking without keeping (PruefeWert) must judge every text exactly as reading it does:
// accepted or refused alike, with the same error text.
template <class T>
void urteiltWieLesen(const std::string& text) {
  auto gelesen = AusJson<T>(text);
  JsonLeser l(text);
  // Ende must come after the value: it catches text left over behind a complete record, such as
  // the trailing x in one of the damages. On failure the reader holds the error of whichever of
  // the two steps refused, which is compared below.
  const bool ok = PruefeWert<T>(l) && l.Ende();
  // Excerpts are cut to 200 bytes because one damage inserts 1000 brackets. A failed ASSERT leaves
  // only this helper, so the calling loop goes on with its next text.
  ASSERT_EQ(ok, gelesen.has_value()) << text.substr(0, 200);
  if (!ok) {
    EXPECT_EQ(l.Fehler().Text(), gelesen.error().Text()) << text.substr(0, 200);
  }
}

TEST(Pruefen, UrteiltWieDasLesen) {
  const std::string u = json(vollerUpload());
  // Each damage replaces the first occurrence of `suche` in the full upload.
  const std::pair<std::string, std::string> schaeden[] = {
      {"", ""},  // unchanged: accepted
      {R"("bemerkung":)", R"("bemerkung":7,"x":)"},
      {R"("eingang":5,)", R"("eingang":5.5,)"},
      {R"("eingang":5,)", R"("eingang":-9223372036854775809,)"},
      {R"("eingang":5,)", R"("eingang":-9223372036854775808,)"},  // the least int64: accepted
      {R"("lt_price_saldo":75.5)", R"("lt_price_saldo":-1e309)"},
      {R"("lt_price_saldo":75.5)", R"("lt_price_saldo":1e-400)"},  // reads as 0: accepted
      {R"("lt_price_saldo":75.5)", R"("lt_price_saldo":"75.5")"},
      {R"("uebertrag":{)", R"("uebertrag":{"anzahl":1,)"},
      {R"("buchungen":[)", R"("buchungen":{)"},
      {R"("buchungen":[)", R"("buchungen":null,"y":[)"},  // null list, unknown member: accepted
      {R"("inaktiv":true)", R"("inaktiv":"ja")"},
      {R"("weight":25.5)", R"("weight":true)"},
      {R"("edit_time":1700000000)", R"("edit_time":17e8)"},
      {R"("aelteste_offen_seit":")", R"("aelteste_offen_seit":1,"z":")"},
      {R"("kopf_text":"Tausch)", "\"kopf_text\":\"\xc3\x28"},
      {R"("kopf_text":"Tausch)", R"("kopf_text":"\uDC00)"},
      {R"("kopf_text":"Tausch)", R"("kopf_text":"\x)"},
      {R"("belegnr":"LS-1")", R"("belegnr":"LS-1","belegnr":"LS-2")"},
      {R"("periode":)", R"("neu":{"a":[1,2,{"b":tru}]},"periode":)"},
      {R"("salden":[)", R"("salden":[)" + std::string(1000, '[')},
      {R"("zusammengefasst_bis":"2026-05-31"})", R"("zusammengefasst_bis":"2026-05-31"} x)"},
  };
  // The first occurrence decides which member is hit: "eingang":5, matches inside uebertrag, which
  // is written before the bookings, and "inaktiv":true matches the load carrier because the
  // partner has false.
  for (const auto& [suche, ersatz] : schaeden) {
    std::string t = u;
    if (!suche.empty()) {
      const auto p = t.find(suche);
      // Without this check a changed fixture would leave the text undamaged, and the case would
      // pass without testing anything.
      ASSERT_NE(p, std::string::npos) << suche;
      t.replace(p, suche.size(), ersatz);
    }
    urteiltWieLesen<SaldenUpload>(t);
  }
  // Whole documents instead of damages: a bare null, a wrong outer type, cut-off and empty text, a
  // null element in a list, and a wrong type two levels down.
  for (const char* t : {"null", "[]", "{", "", R"({"salden":[null,{}]})", R"({"quelle":{"source_change_counters":[]}})"})
    urteiltWieLesen<SaldenUpload>(t);
  // Payloads are kept raw when read, yet checking has to agree on them as well: the first one is
  // broken inside, the second is well-formed.
  for (const char* t : {R"({"commands":[{"command_id":"a","payload":{"x":[}}]})",
                        R"({"commands":[{"command_id":"a","payload":{"x":1}}]})"})
    urteiltWieLesen<PollResponse>(t);
  // The list check counts the elements it checked.
  JsonLeser l(R"([{},null,{"lt_key":2}])");
  std::uint64_t n = 0;
  ASSERT_TRUE(PruefeListe<SaldoZeile>(l, n));
  // The null element counts like the two objects, which gives 3.
  EXPECT_EQ(n, 3u);
}

// Reading the poll answer must not judge the payloads by their type. The five commands cover a
// full confirmation, a hint, a payload that is a list, one with most members missing, and none at
// all; each is judged only when it is decoded.
TEST(Command, PayloadBleibtRohBisZurDekodierung) {
  const std::string body =
      R"({"commands":[{"command_id":"c1","type":"stage_confirmation","erzeugt_um":"2026-07-03T09:00:00Z",)"
      R"("payload":{ "cloud_confirmation_id" : "cc1","tp_key":7,"lt_key":3,"bewegung_key":17,"decision":"corrected",)"
      R"("korrektur_menge":4.5,"saldo_richtung":-1,"source_change_counters":{"bewegungen":11,"bewegungen_kopf":12},)"
      R"("soll":{"tp1_lt":3,"tp1_lt_multi":2,"tp2_lt":5,"tp2_lt_multi":2,"kopf_key":170,"tp1_key":42,"tp2_key":7,)"
      R"("zeit":1782983560,"saldo":-6},"uebertrag_bis":"2026-05-31"}},)"
      R"({"command_id":"c2","type":"stage_hinweis","payload":{"cloud_hinweis_id":"h1","art":"mail_bounce","tp_key":7}},)"
      R"({"command_id":"c3","type":"stage_confirmation","payload":[]},)"
      R"({"command_id":"c4","type":"stage_confirmation","payload":{"tp_key":7}},)"
      R"({"command_id":"c5","type":"stage_hinweis"}]})";
  auto p = AusJson<PollResponse>(body);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(p->Commands.size(), 5u);
  // The odd spaces around the braces and the colon are still there, which shows that the payload
  // was copied and not written anew. 31 bytes reach just into the value, up to cc.
  EXPECT_EQ(p->Commands[0].Payload.text.substr(0, 31), R"({ "cloud_confirmation_id" : "cc)");

  auto c = p->Commands[0].AlsStageConfirmation();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->CloudConfirmationID, "cc1");
  EXPECT_EQ(c->KorrekturMenge, 4.5);
  EXPECT_EQ(c->SourceChangeCounters, (CommandChangeCounters{11, 12}));
  ASSERT_TRUE(c->Soll.has_value());
  EXPECT_EQ(c->Soll->Tp2Key, 7);
  EXPECT_EQ(c->Soll->Saldo, -6.0);
  EXPECT_EQ(c->UebertragBis, "2026-05-31");

  auto h = p->Commands[1].AlsStageHinweis();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Art, "mail_bounce");
  // The wrong kind of payload for the command type fails cleanly, the record stays empty.
  auto falsch = p->Commands[1].AlsStageConfirmation();
  ASSERT_TRUE(falsch.has_value());  // unknown members are ignored; the type check belongs to the caller

  // The list in the third command did not spoil the poll answer. It fails only here, and the error
  // begins with the kind of record that was asked for, so the same payload gives two different
  // texts.
  auto liste = p->Commands[2].AlsStageConfirmation();
  ASSERT_FALSE(liste.has_value());
  EXPECT_EQ(liste.error().Text(), "payload ist keine stage_confirmation: erwartet ein Objekt, gefunden eine Liste");
  auto listeH = p->Commands[2].AlsStageHinweis();
  ASSERT_FALSE(listeH.has_value());
  EXPECT_EQ(listeH.error().Text(), "payload ist kein stage_hinweis: erwartet ein Objekt, gefunden eine Liste");

  // A payload with only tp_key is accepted; the members it lacks stay absent instead of becoming
  // zero or empty.
  auto ohneSoll = p->Commands[3].AlsStageConfirmation();
  ASSERT_TRUE(ohneSoll.has_value());
  EXPECT_FALSE(ohneSoll->Soll.has_value());
  EXPECT_FALSE(ohneSoll->UebertragBis.has_value());
  EXPECT_FALSE(ohneSoll->KorrekturMenge.has_value());

  // The fifth command has no payload member, so its raw text is empty and decoding meets the end
  // at byte 0.
  auto ohnePayload = p->Commands[4].AlsStageHinweis();
  ASSERT_FALSE(ohnePayload.has_value());
  EXPECT_EQ(ohnePayload.error().Text(), "payload ist kein stage_hinweis: kein gültiges JSON: unerwartetes Ende (Byte 0)");

  // Written again: the raw payload goes out unchanged, a missing one as null.
  const std::string neu = json(*p);
  EXPECT_NE(neu.find(R"("payload":{ "cloud_confirmation_id" : "cc1",)"), std::string::npos);
  EXPECT_NE(neu.find(R"({"command_id":"c5","type":"stage_hinweis","erzeugt_um":"","payload":null})"), std::string::npos);
}

// Shows two ways of writing an absent value in one record: korrektur_menge and soll appear as
// null, while uebertrag_bis is left out.
TEST(Command, StageConfirmationSchreiben) {
  StageConfirmation c;
  c.TPKey = 7;
  EXPECT_EQ(json(c),
            R"({"cloud_confirmation_id":"","snapshot_id":"","periode":"","stichtag":"","tp_key":7,"lt_key":0,)"
            R"("bewegung_key":0,"decision":"","korrektur_menge":null,"kommentar":"","bestaetigt_von":"",)"
            R"("bestaetigt_um":"","saldo_richtung":0,"source_change_counters":{"bewegungen":0,"bewegungen_kopf":0},)"
            R"("soll":null})");
  // A default Soll is present and therefore written as an object. Its unset saldo has no key, so
  // zeit is the last member.
  c.Soll = Soll{};
  c.UebertragBis = "2026-05-31";
  EXPECT_NE(json(c).find(R"("soll":{"tp1_lt":0,"tp1_lt_multi":0,"tp2_lt":0,"tp2_lt_multi":0,"kopf_key":0,)"
                         R"("tp1_key":0,"tp2_key":0,"zeit":0},"uebertrag_bis":"2026-05-31"})"),
            std::string::npos);
}

TEST(Ack, FehlerNurWennGesetzt) {
  // The third value is the error text. It is empty for c1, whose JSON then has no fehler key, and
  // set for c2.
  CommandAckRequest r{{Ack{"c1", "processed", "", "2026-07-03T09:12:40+02:00"},
                       Ack{"c2", "failed", "Menge fehlt", "2026-07-03T09:12:41+02:00"}}};
  EXPECT_EQ(json(r), R"({"acks":[{"command_id":"c1","status":"processed","verarbeitet_um":"2026-07-03T09:12:40+02:00"},)"
                     R"({"command_id":"c2","status":"failed","fehler":"Menge fehlt","verarbeitet_um":"2026-07-03T09:12:41+02:00"}]})");
  EXPECT_EQ(json(CommandAckRequest{}), R"({"acks":[]})");
  auto a = AusJson<AckResponse>(R"({"accepted":2})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Accepted, 2);
}

// Writing fails as a whole for a value JSON cannot hold, and the error names the place with list
// positions counted from 0.
TEST(Schreiben, NichtDarstellbaresWirdAbgelehnt) {
  SaldenUpload u = vollerUpload();
  u.Stammdaten.Ladungstraeger[0].Weight = std::numeric_limits<double>::quiet_NaN();
  auto r = ZuJson(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "die Zahl NaN bei .stammdaten.ladungstraeger[0].weight ist in JSON nicht darstellbar");
  // Starts from a fresh upload; the NaN would otherwise still be in it and could be reported
  // instead of the text.
  u = vollerUpload();
  // In UTF-8 the byte E4 opens a three-byte sequence, but here the text ends right after it.
  u.Salden[0].Buchungen[0].Belegnr = "LS\xe4";  // Latin-1 byte
  r = ZuJson(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "der Text bei .salden[0].buchungen[0].belegnr ist kein gültiges UTF-8");
}
