// The one place where commands from the cloud become staging rows.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "basis/text.h"
#include "commands/commands.h"
#include "commands/intern.h"

namespace vtro::commands {

using ackgrund::Grund;
using ackgrund::kennung;
using ackgrund::NichtLesbar;
using ackgrund::Regel;
using ackgrund::zahl;
using basis::Ergebnis;

namespace {

// These texts name the expected form for NichtLesbar; the value that was received is not part of
// them.
constexpr std::string_view kZeitpunktForm = "ein RFC-3339-Zeitpunkt, z. B. 2026-07-03T09:12:40+02:00";
constexpr std::string_view kEinzeilig = "ein einzeiliger Text ohne Steuerzeichen";
constexpr std::string_view kMehrzeilig = "ein Text ohne Steuerzeichen ausser Zeilenumbruch und Tabulator";
constexpr std::string_view kIndiziert = "ein einzeiliger Text aus hoechstens 255 Zeichen ohne Steuerzeichen";
constexpr std::string_view kInt32 = "eine ganze Zahl von -2147483648 bis 2147483647";

// Unicode control characters (category Cc): U+0000–U+001F and U+007F–U+009F. Multi-line texts
// may hold tab, line feed and carriage return.
bool ohneSteuerzeichen(std::string_view s, bool mehrzeilig) {
  // Validity comes first because the loop decodes whole characters. A test byte by byte would take
  // continuation bytes for control characters, such as the 0x9F in "ß" (C3 9F).
  if (!basis::GueltigesUtf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    // NaechstesZeichen moves i past the character it returns, hence no increment in the loop
    // header.
    const char32_t c = basis::NaechstesZeichen(s, i);
    if (mehrzeilig && (c == '\t' || c == '\n' || c == '\r')) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// As in the other checks here, nullopt means passed. An empty text passes too, so a field that
// must be filled needs a check of its own.
std::optional<Grund> einzeilig(std::string_view feld, std::string_view s) {
  if (ohneSteuerzeichen(s, false)) return std::nullopt;
  return NichtLesbar(feld, kEinzeilig);
}

std::optional<Grund> mehrzeilig(std::string_view feld, std::string_view s) {
  if (ohneSteuerzeichen(s, true)) return std::nullopt;
  return NichtLesbar(feld, kMehrzeilig);
}

// A text that lands in an index of the staging tables.
std::optional<Grund> indiziert(std::string_view feld, std::string_view s) {
  // The limit counts characters, not bytes: 255 umlauts take 510 bytes in UTF-8 and still pass.
  // Validity is settled before the characters are counted.
  if (ohneSteuerzeichen(s, false) && basis::Zeichenzahl(s) <= kKennungMaxZeichen) return std::nullopt;
  return NichtLesbar(feld, kIndiziert);
}

// The argument is 64 bits wide so that a value outside the range arrives here intact: 2147483648
// is refused instead of wrapping to a negative number.
std::optional<Grund> int32(std::string_view feld, int64_t v) {
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) return std::nullopt;
  return NichtLesbar(feld, kInt32);
}

// The first reason of a list of checks, in order.
std::optional<Grund> erster(std::initializer_list<std::optional<Grund>> pruefungen) {
  // The list is fully built before the call, so every check in it has run; the order only decides
  // which reason is reported.
  for (const auto& p : pruefungen)
    if (p) return p;
  return std::nullopt;
}

// The payload must be a JSON object; null would otherwise read as an empty record.
bool istObjekt(const model::RohJson& p) {
  // Looks only at the first character that is not JSON whitespace. An empty or blank text is no
  // object, while a broken one such as "{x" passes here and is left to the parser.
  for (char c : p.text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

basis::Error Dauerhaft(Grund g) {
  // The text must be taken before g is moved into the DauerhaftFehler. The Grund travels inside
  // the error, where schreibe finds it again by type.
  std::string text = g.Zeiger();
  return basis::Error::Mit(DauerhaftFehler{std::move(g)}, std::move(text));
}

// Verarbeite runs this before it looks at the command type, and both conversions run it again, so
// they keep the rule when called on their own.
std::optional<Grund> PruefeKommandoID(std::string_view id) {
  if (id.empty()) return Regel("command_id fehlt — ohne sie gibt es keinen Dublettenschutz", {});
  if (!ohneSteuerzeichen(id, false) || basis::Zeichenzahl(id) > kKennungMaxZeichen)
    return NichtLesbar("command_id", "eine Kennung aus 1 bis 255 Zeichen ohne Steuerzeichen");
  return std::nullopt;
}

// The checks go from command id and type to the payload and then to its fields; the first failure
// sets the reason. The row is filled only after all checks have passed, and each failure is a
// Dauerhaft error.
Ergebnis<db::StagingZeile> ZuStagingZeile(const model::Command& k, const timeutil::Zone& ort) {
  if (auto g = PruefeKommandoID(k.CommandID)) return Dauerhaft(*g);
  if (k.Type != kTypBestaetigung) return Dauerhaft(Regel("Kommandotyp %s ist keine Bestaetigung", {kennung(k.Type)}));
  // The empty Error only marks the failure. A payload that is no object and one that the parser
  // refuses get the same reason below, without the parser's message.
  auto gelesen = istObjekt(k.Payload) ? k.AlsStageConfirmation() : Ergebnis<model::StageConfirmation>(basis::Error(""));
  if (!gelesen) return Dauerhaft(NichtLesbar("payload", "ein JSON-Objekt der Form stage_confirmation"));
  const model::StageConfirmation& p = *gelesen;

  // Must come before the rules for single decisions, which compare against these words. "disputed"
  // has no extra requirement of its own.
  if (p.Decision != "confirmed" && p.Decision != "corrected" && p.Decision != "disputed")
    return Dauerhaft(Regel("unbekannte Entscheidung %s", {kennung(p.Decision)}));
  if (p.TPKey < 1 || p.LtKey < 1)
    return Dauerhaft(Regel("tp_key=%s/lt_key=%s sind ungueltig", {zahl(p.TPKey), zahl(p.LtKey)}));
  if (p.SaldoRichtung != 1 && p.SaldoRichtung != -1)
    return Dauerhaft(Regel("saldo_richtung=%s, erlaubt sind nur 1 und -1", {zahl(p.SaldoRichtung)}));
  // Only "confirmed" needs a concrete key. For "corrected" and "disputed" a bewegung_key of 0 is
  // accepted, and -1 is caught by the check for negative values further down.
  if (p.Decision == "confirmed" && p.BewegungKey < 1)
    return Dauerhaft(Regel("decision=confirmed verlangt bewegung_key >= 1 (buchungsgenaue Bestaetigung)", {}));
  if (p.Decision == "confirmed" && !p.Soll)
    return Dauerhaft(Regel(
        "decision=confirmed verlangt soll — ohne die eingefrorenen Werte koennte der Import keine Drift erkennen", {}));
  if (p.Decision == "corrected" && !p.KorrekturMenge)
    return Dauerhaft(Regel("decision=corrected verlangt korrektur_menge", {}));
  if (p.BewegungKey < 0) return Dauerhaft(Regel("bewegung_key=%s ist negativ", {zahl(p.BewegungKey)}));
  // Parsed only as a check; the row later receives the original text. An absent uebertrag_bis is
  // accepted.
  if (p.UebertragBis && !timeutil::ParseStichtag(*p.UebertragBis))
    return Dauerhaft(NichtLesbar("uebertrag_bis", "ein Tag der Form 2026-09-30"));
  const auto bestaetigtUm = timeutil::ParseInstant(p.BestaetigtUm);
  if (!bestaetigtUm) return Dauerhaft(NichtLesbar("bestaetigt_um", kZeitpunktForm));

  // What the staging table could not take for good (see the header).
  if (auto g = erster({indiziert("cloud_confirmation_id", p.CloudConfirmationID),
                       einzeilig("snapshot_id", p.SnapshotID), indiziert("periode", p.Periode),
                       einzeilig("stichtag", p.Stichtag), mehrzeilig("kommentar", p.Kommentar),
                       einzeilig("bestaetigt_von", p.BestaetigtVon)}))
    return Dauerhaft(*g);
  // "confirmed" has a soll by now, but "corrected" and "disputed" may come without one, so the
  // range checks depend on its presence.
  if (p.Soll) {
    if (auto g = erster({int32("soll.tp1_lt", p.Soll->Tp1Lt), int32("soll.tp1_lt_multi", p.Soll->Tp1LtMulti),
                         int32("soll.tp2_lt", p.Soll->Tp2Lt), int32("soll.tp2_lt_multi", p.Soll->Tp2LtMulti)}))
      return Dauerhaft(*g);
  }

  db::StagingZeile z;
  z.CommandID = k.CommandID;
  z.CloudConfirmationID = p.CloudConfirmationID;
  z.SnapshotID = p.SnapshotID;
  z.Periode = p.Periode;
  z.Stichtag = p.Stichtag;
  z.TPKey = p.TPKey;
  z.LtKey = p.LtKey;
  z.BewegungKey = p.BewegungKey;
  z.Decision = p.Decision;
  z.KorrekturMenge = p.KorrekturMenge;
  z.Kommentar = p.Kommentar;
  z.BestaetigtVon = p.BestaetigtVon;
  // The row holds the wall-clock time of the zone ort: at an offset of +02:00,
  // 2026-07-03T07:12:40Z becomes 09:12:40.
  z.BestaetigtUmZeit = timeutil::InstantNachWanduhr(*bestaetigtUm, ort);
  // The narrowing cannot lose anything, since only 1 and -1 get this far.
  z.SaldoRichtung = static_cast<int>(p.SaldoRichtung);
  z.SourceCounterBewegungen = p.SourceChangeCounters.Bewegungen;
  z.SourceCounterBewegungenKopf = p.SourceChangeCounters.BewegungenKopf;
  // Without a soll these fields stay as a new StagingZeile has them.
  if (p.Soll) {
    const model::Soll& s = *p.Soll;
    z.SollTp1Lt = s.Tp1Lt;
    z.SollTp1LtMulti = s.Tp1LtMulti;
    z.SollTp2Lt = s.Tp2Lt;
    z.SollTp2LtMulti = s.Tp2LtMulti;
    z.SollZeit = s.Zeit;
    z.SollSaldo = s.Saldo;
    z.SollKopfKey = s.KopfKey;
    z.SollTp1Key = s.Tp1Key;
    z.SollTp2Key = s.Tp2Key;
  }
  z.UebertragBis = p.UebertragBis;
  return z;
}

// Works in the same order as ZuStagingZeile: command id, type, payload, field rules, text rules,
// then the row. Here too each failure is a Dauerhaft error.
Ergebnis<db::HinweisZeile> ZuHinweisZeile(const model::Command& k, const timeutil::Zone& ort) {
  if (auto g = PruefeKommandoID(k.CommandID)) return Dauerhaft(*g);
  if (k.Type != kTypHinweis) return Dauerhaft(Regel("Kommandotyp %s ist kein Hinweis", {kennung(k.Type)}));
  auto gelesen = istObjekt(k.Payload) ? k.AlsStageHinweis() : Ergebnis<model::StageHinweis>(basis::Error(""));
  if (!gelesen) return Dauerhaft(NichtLesbar("payload", "ein JSON-Objekt der Form stage_hinweis"));
  const model::StageHinweis& p = *gelesen;

  if (p.CloudHinweisID.empty())
    return Dauerhaft(Regel("cloud_hinweis_id fehlt — ohne sie gibt es keinen Dublettenschutz", {}));
  // Trimming serves the check alone, here and for text below: blanks by themselves count as
  // missing, but the row keeps the value with its surrounding blanks.
  if (basis::TrimSpace(p.Art).empty()) return Dauerhaft(Regel("art fehlt", {}));
  if (p.TPKey < 1) return Dauerhaft(Regel("tp_key=%s ist ungueltig", {zahl(p.TPKey)}));
  // 0 is a valid lt_key for a hint, whereas a confirmation needs at least 1.
  if (p.LtKey < 0) return Dauerhaft(Regel("lt_key=%s ist negativ", {zahl(p.LtKey)}));
  if (basis::TrimSpace(p.Text).empty())
    return Dauerhaft(Regel("text fehlt — eine Wiedervorlage ohne Text teilt A nichts mit", {}));
  const auto erkanntUm = timeutil::ParseInstant(p.ErkanntUm);
  if (!erkanntUm) return Dauerhaft(NichtLesbar("erkannt_um", kZeitpunktForm));

  // Only cloud_hinweis_id and art are held to 255 characters. periode just has to be a single line
  // here, unlike in a confirmation, and text and detail may span several lines.
  if (auto g = erster({indiziert("cloud_hinweis_id", p.CloudHinweisID), indiziert("art", p.Art),
                       einzeilig("snapshot_id", p.SnapshotID), einzeilig("periode", p.Periode),
                       einzeilig("stichtag", p.Stichtag), einzeilig("betrifft_email", p.BetrifftEmail),
                       mehrzeilig("text", p.Text), mehrzeilig("detail", p.Detail)}))
    return Dauerhaft(*g);

  db::HinweisZeile h;
  h.CommandID = k.CommandID;
  h.CloudHinweisID = p.CloudHinweisID;
  h.Art = p.Art;
  h.TPKey = p.TPKey;
  h.LtKey = p.LtKey;
  h.SnapshotID = p.SnapshotID;
  h.Periode = p.Periode;
  h.Stichtag = p.Stichtag;
  h.BetrifftEmail = p.BetrifftEmail;
  h.Text = p.Text;
  h.Detail = p.Detail;
  h.ErkanntUmZeit = timeutil::InstantNachWanduhr(*erkanntUm, ort);
  return h;
}

}  // namespace vtro::commands
