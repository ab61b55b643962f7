/*
 * Turns one command into its acknowledgement. The command type selects a conversion and an insert,
 * schreibe runs the two in turn, and the outcome becomes an Ack with the status processed,
 * duplicate or failed. A permanent failure is acknowledged with its reason, while any other
 * failure is returned as an error and yields no Ack.
 */
#include <fmt/format.h>

#include <utility>

#include "basis/text.h"

#include "commands/commands.h"
#include "commands/intern.h"

namespace vtro::commands {

using ackgrund::kennung;
using basis::Ergebnis;

namespace {

// Converts with `wandle` and inserts with `einfuegen`; a permanent failure becomes the
// Grund of a "failed" acknowledgement.
struct Ausgang {
  // Each branch of Verarbeite that yields an Ausgang sets exactly one of the two members, so
  // ergebnis may be read whenever grund is empty.
  std::optional<db::InsertErgebnis> ergebnis;
  std::optional<ackgrund::Grund> grund;
};

template <class Wandle, class Fuege>
Ergebnis<Ausgang> schreibe(Wandle wandle, Fuege einfuegen) {
  auto zeile = wandle();
  if (!zeile) {
    if (const DauerhaftFehler* d = zeile.error().template Als<DauerhaftFehler>()) return Ausgang{{}, d->Grund};
    return zeile.error();
  }
  auto r = einfuegen(*zeile);
  if (r) return Ausgang{*r, {}};
  // For a permanent insert error the reason is built from the SQL state and the names of
  // constraint, column and table, not from the error's message.
  if (db::IstDauerhaft(r.error())) {
    const db::Fehlerkennung f = db::FehlerKennung(r.error());
    return Ausgang{{}, ackgrund::Datenbank(f.SQLState, f.Constraint, f.Spalte, f.Tabelle)};
  }
  return r.error();
}

}  // namespace

Ergebnis<model::Ack> Verarbeite(const basis::Kontext& ktx, db::Speicher& speicher, const timeutil::Zone& ort,
                                const timeutil::Zeitpunkt& jetzt, const model::Command& k, std::string* protokollgrund) {
  model::Ack a;
  a.CommandID = k.CommandID;
  a.VerarbeitetUm = timeutil::RFC3339(timeutil::InZone(jetzt, ort));

  Ergebnis<Ausgang> aus = Ausgang{};
  if (auto g = PruefeKommandoID(k.CommandID)) {
    aus = Ausgang{{}, std::move(*g)};
  } else if (k.Type == kTypBestaetigung) {
    aus = schreibe([&] { return ZuStagingZeile(k, ort); },
                   [&](const db::StagingZeile& z) { return speicher.InsertBestaetigung(ktx, z); });
  } else if (k.Type == kTypHinweis) {
    aus = schreibe([&] { return ZuHinweisZeile(k, ort); },
                   [&](const db::HinweisZeile& h) { return speicher.InsertHinweis(ktx, h); });
  } else {
    // fmt fills only the two {} places; the %s stays in the text for Regel, which receives the
    // unknown type separately.
    aus = Ausgang{{},
                  // The supported types are our own words: part of the format, shown in the log too.
                  ackgrund::Regel(fmt::format("unbekannter Kommandotyp %s (unterstuetzt: {}, {})",
                                              basis::Quote(kTypBestaetigung), basis::Quote(kTypHinweis)),
                                  {kennung(k.Type)})};
  }
  if (!aus) return aus.error();
  if (aus->grund) {
    a.Status = kFailed;
    a.Fehler = aus->grund->Zeiger();
    // The log text is optional and written only on failure; otherwise the caller's string stays as
    // it was.
    if (protokollgrund) *protokollgrund = aus->grund->Protokolltext();
  } else {
    a.Status = *aus->ergebnis == db::InsertDublette ? kDuplicate : kProcessed;
  }
  return a;
}

}  // namespace vtro::commands
