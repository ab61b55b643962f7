/*
 * Writes cloud answers into the two staging tables, one statement per call, and sorts database
 * errors into lasting and passing ones. Both insert methods turn their struct into a positional
 * parameter list with the wert overloads and pass it to einfuegen, which reads the outcome from
 * the row count or the SQLSTATE. Only the position links a value to its column, so the list and
 * the column order in the SQL must change together. The two classifiers work on the wrapped error
 * by searching its chain for a PgFehler.
 */
#include "db/staging.h"

#include <fmt/format.h>

#include "db/pq.h"
#include "db/store.h"

namespace vtro::db {

using basis::Ergebnis;
using basis::Error;

namespace {

// A plain string is passed on even when it is empty; only the optional overloads can yield NULL.
std::optional<std::string> wert(const std::string& s) { return s; }
std::optional<std::string> wert(int64_t v) { return fmt::format("{}", v); }
std::optional<std::string> wert(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{}", *v);
}
std::optional<std::string> wert(const std::optional<int>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{}", *v);
}
// Kürzeste Dezimalform, die genau diesen Wert ergibt; NUMERIC nimmt sie verlustfrei auf.
std::optional<std::string> wert(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{}", *v);
}
std::optional<std::string> wert(const std::optional<std::string>& v) { return v; }

// The conflict target covers command_id alone. A clash with another unique rule still raises
// 23505, which einfuegen handles.
constexpr const char* kInsertHinweis =
    "INSERT INTO vtro_ext.hinweis (command_id, cloud_hinweis_id, art, tp_key, lt_key, snapshot_id, periode, "
    "stichtag, betrifft_email, text, detail, erkannt_um_zeit) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (command_id) DO NOTHING";

Ergebnis<InsertErgebnis> einfuegen(Abfragequelle& q, const basis::Kontext& ktx, const char* sql,
                                   const Parameter& p, std::string_view fehlerText) {
  auto r = q.Abfrage(ktx, sql, p);
  // A row skipped by DO NOTHING is no error but reports 0 affected rows.
  if (r) return r->Betroffen() == 1 ? InsertEingefuegt : InsertDublette;
  // This has to come before the wrapping below: as an error, 23505 would count as lasting in
  // IstDauerhaft because of its prefix 23.
  if (const PgFehler* f = r.error().Als<PgFehler>(); f && f->SQLState == "23505") return InsertDublette;
  return Error::Umhuellen(fehlerText, r.error());
}

}  // namespace

Ergebnis<InsertErgebnis> Store::InsertBestaetigung(const basis::Kontext& ktx, const StagingZeile& z) {
  const Parameter p = {wert(z.CommandID),
                       wert(z.CloudConfirmationID),
                       wert(z.SnapshotID),
                       wert(z.Periode),
                       wert(z.Stichtag),
                       wert(z.TPKey),
                       wert(z.LtKey),
                       wert(z.BewegungKey),
                       wert(z.Decision),
                       wert(z.KorrekturMenge),
                       wert(z.Kommentar),
                       wert(z.BestaetigtVon),
                       wert(z.BestaetigtUmZeit),
                       wert(z.SaldoRichtung),
                       wert(z.SourceCounterBewegungen),
                       wert(z.SourceCounterBewegungenKopf),
                       wert(z.SollTp1Lt),
                       wert(z.SollTp1LtMulti),
                       wert(z.SollTp2Lt),
                       wert(z.SollTp2LtMulti),
                       wert(z.SollZeit),
                       wert(z.SollSaldo),
                       wert(z.SollKopfKey),
                       wert(z.SollTp1Key),
                       wert(z.SollTp2Key),
                       wert(z.UebertragBis)};
  return einfuegen(*pool_, ktx, InsertBestaetigungSql, p, "Staging-Insert fehlgeschlagen: ");
}

Ergebnis<InsertErgebnis> Store::InsertHinweis(const basis::Kontext& ktx, const HinweisZeile& z) {
  // Twelve values for $1 to $12, in the column order of kInsertHinweis.
  const Parameter p = {wert(z.CommandID), wert(z.CloudHinweisID), wert(z.Art),          wert(z.TPKey),
                       wert(z.LtKey),     wert(z.SnapshotID),     wert(z.Periode),      wert(z.Stichtag),
                       wert(z.BetrifftEmail), wert(z.Text),       wert(z.Detail),       wert(z.ErkanntUmZeit)};
  return einfuegen(*pool_, ktx, kInsertHinweis, p, "Hinweis-Insert fehlgeschlagen: ");
}

bool IstDauerhaft(const basis::Error& e) {
  const PgFehler* f = e.Als<PgFehler>();
  if (f == nullptr) return false;
  // rfind with start 0 tests the prefix only: 23514 matches, 42501 matches none of the three
  // conditions.
  return f->SQLState.rfind("23", 0) == 0 || f->SQLState == "42P01" || f->SQLState == "42703";
}

Fehlerkennung FehlerKennung(const basis::Error& e) {
  const PgFehler* f = e.Als<PgFehler>();
  if (f == nullptr) return {};
  return {f->SQLState, f->Constraint, f->Spalte, f->Tabelle};
}

}  // namespace vtro::db
