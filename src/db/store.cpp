/*
 * Reads balances, bookings, master data and import state from the customer database and turns
 * result rows into typed structs. The free Lies functions take an Abfragequelle, so the same code
 * runs over the pool through the thin Store methods or over a single transaction in LiesSnapshot.
 * Potentially long results pass through zeilenweise row by row, short ones are fetched whole, and
 * VTRO_LIES leaves the function at the first unreadable value. LiesSnapshot has to read the system
 * info first, because the owner key and the sign in it are parameters of the later queries.
 */
#include "db/store.h"

#include <fmt/format.h>

#include <charconv>

#include "basis/text.h"

namespace vtro::db {

using basis::Ergebnis;
using basis::Error;
using basis::Kontext;

namespace {

std::string zahl(int64_t v) { return fmt::format("{}", v); }

// Gives the zero-padded ISO form, such as 2024-06-30, which the server's ::date cast reads the
// same way under every DateStyle setting.
std::string datum(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Die Texte der Leseanweisungen; SnapshotAnweisungen gibt sie für Vergleichsmessungen heraus.
constexpr std::string_view kSqlBeginn = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// Ohne JIT: die Lesezugriffe sind einfache Verbünde, deren geschätzte Kosten die JIT-Schwelle
// leicht überschreiten; das Übersetzen kostete dann ein Vielfaches der eigentlichen Arbeit.
constexpr std::string_view kSqlOhneJit = "SET LOCAL jit = off";
// The readers address columns by index, so a changed column order here has to be followed in
// LiesSystemInfo. The same holds for the other statements and their readers.
constexpr std::string_view kSqlSystemInfo =
    "SELECT db_version, saldocalc, saldo_richtung, ext_schema_version, owner_tp_key, "
    "owner_tp_gruppe, owner_lt_gruppe FROM vtro_ext.v_systeminfo";
// Fragt, ob die angemeldete Rolle benutzer lesen dürfte, ohne es zu versuchen: ein verweigerter
// SELECT stünde bei jedem Zyklus als ERROR im Protokoll des Datenbankservers. Der Name wird wie
// in "SELECT 1 FROM benutzer" über den Suchpfad der Rolle aufgelöst; to_regclass übergeht dabei
// wie der Parser die Schemas ohne USAGE-Recht und liefert NULL statt eines Fehlers. Ein SELECT
// ohne Spaltenbezug braucht das Leserecht auf die Tabelle oder auf irgendeine ihrer Spalten,
// eigen, über PUBLIC oder über geerbte Rollen: genau das prüft has_any_column_privilege.
constexpr std::string_view kSqlHaertung =
    "SELECT t IS NOT NULL, has_any_column_privilege(t, 'SELECT'), current_setting('search_path') "
    "FROM (SELECT to_regclass('benutzer') AS t) r";
constexpr std::string_view kSqlTableChanges = "SELECT tablename, value FROM vtro_ext.v_tablechanges";
// Columns 2 to 7 are the six quantities; their order must match kMengen in LiesMonatssaldo, which
// names the column in an error.
constexpr std::string_view kSqlMonatssaldo =
    "SELECT gegen_tp_key, lt_key, eingang, ausgang, saldo, veingang, vausgang, vsaldo, "
    "lt_price_saldo::double precision, saldo_richtung "
    "FROM vtro_ext.f_monatssaldo($1::date) WHERE tp_key = $2 "
    "ORDER BY gegen_tp_key, lt_key";
// floor statt Cast: ein Cast rundet, f_zeit und die Drift-Prüfung auf soll_zeit schneiden ab.
constexpr std::string_view kSqlBuchungen =
    "SELECT gegen_tp_key, lt_key, bewegung_key, kopf_key, floor(zeit)::bigint, "
    "COALESCE(belegnr, ''), COALESCE(kopf_text, ''), COALESCE(bemerkung, ''), seite, "
    "tp1_lt, tp1_lt_multi, tp2_lt, tp2_lt_multi, "
    "eingang, eingang_multifaktor, ausgang, ausgang_multifaktor, COALESCE(valid_key, 0) "
    "FROM vtro_ext.v_buchungen WHERE tp_key = $1 AND zeit >= $2 AND zeit < $3 "
    "ORDER BY gegen_tp_key, lt_key, bewegung_key";
// sum skips NULL, so a booking with a NULL quantity would silently be missing from the total. The
// last two columns therefore count such bookings and give the smallest key among them.
constexpr std::string_view kSqlUebertraege =
    "SELECT gegen_tp_key, lt_key, count(*), sum(eingang)::bigint, sum(ausgang)::bigint, "
    "sum(veingang)::bigint, sum(vausgang)::bigint, "
    "count(*) FILTER (WHERE eingang IS NULL OR ausgang IS NULL "
    "OR eingang_multifaktor IS NULL OR ausgang_multifaktor IS NULL), "
    "min(bewegung_key) FILTER (WHERE eingang IS NULL OR ausgang IS NULL "
    "OR eingang_multifaktor IS NULL OR ausgang_multifaktor IS NULL) "
    "FROM vtro_ext.v_buchungen WHERE tp_key = $1 AND zeit < $2 "
    "GROUP BY gegen_tp_key, lt_key ORDER BY gegen_tp_key, lt_key";
// COALESCE turns missing texts into empty ones, so they can be read as plain text. edit_time stays
// nullable and is read as an optional.
constexpr std::string_view kSqlStammdatenTP =
    "SELECT key, COALESCE(kurzbez, ''), COALESCE(refno, ''), COALESCE(bez1, ''), "
    "COALESCE(bez2, ''), COALESCE(land, ''), COALESCE(email, ''), COALESCE(inaktiv, false), "
    "edit_time::bigint FROM vtro_ext.v_stammdaten_tp ORDER BY key";
constexpr std::string_view kSqlStammdatenLT =
    "SELECT key, COALESCE(kurzbez, ''), COALESCE(refno, ''), COALESCE(bez1, ''), "
    "COALESCE(bez2, ''), weight::double precision, COALESCE(inaktiv, false), "
    "edit_time::bigint FROM vtro_ext.v_stammdaten_lt ORDER BY key";
// Für den Snapshot: Überträge und Salden aus einem Durchgang über die Buchungen bis zum
// Stichtag statt aus zwei (f_monatssaldo und die Summen vor dem Schnitt lasen beide die ganze
// Geschichte). Die Saldenspalten rechnen genau wie f_monatssaldo: dieselbe Grenze
// (f_zeit des Tages nach dem Stichtag), dieselben Summen und Umwandlungen, die Richtung aus
// v_systeminfo desselben Schnappschusses ($3); der Preis hängt allein am Ladungsträger. Die
// Übertragsspalten zählen nur Zeilen vor dem Schnitt ($4) wie kSqlUebertraege. Gruppiert wird
// über eine Hashtabelle (ein paar tausend Paare) statt über eine Sortierung aller Zeilen, die
// bei üblichem work_mem in temporäre Dateien ausliefe; kSqlOhneSortierung schaltet die
// Sortierung nur für diese Anweisung ab, kSqlSortierung wieder ein.
constexpr std::string_view kSqlOhneSortierung = "SET LOCAL enable_sort = off";
constexpr std::string_view kSqlSortierung = "SET LOCAL enable_sort = on";
// Columns 0 and 1 are the pair, 2 to 8 the carry-over part up to $4, 9 to 15 the balance part.
// With $3 = -1, 10 in and 4 out give the balance -6. The ORDER BY still holds with enable_sort
// off, since that setting only steers the planner away from sorting and does not forbid it.
constexpr std::string_view kSqlSummen =
    "SELECT gegen_tp_key, lt_key, "
    "count(*) FILTER (WHERE zeit < $4), "
    "sum(eingang) FILTER (WHERE zeit < $4)::bigint, sum(ausgang) FILTER (WHERE zeit < $4)::bigint, "
    "sum(veingang) FILTER (WHERE zeit < $4)::bigint, sum(vausgang) FILTER (WHERE zeit < $4)::bigint, "
    "count(*) FILTER (WHERE zeit < $4 AND (eingang IS NULL OR ausgang IS NULL "
    "OR eingang_multifaktor IS NULL OR ausgang_multifaktor IS NULL)), "
    "min(bewegung_key) FILTER (WHERE zeit < $4 AND (eingang IS NULL OR ausgang IS NULL "
    "OR eingang_multifaktor IS NULL OR ausgang_multifaktor IS NULL)), "
    "sum(eingang)::bigint, sum(ausgang)::bigint, ((sum(eingang) - sum(ausgang)) * $3::integer)::bigint, "
    "sum(veingang)::bigint, sum(vausgang)::bigint, ((sum(veingang) - sum(vausgang)) * $3::integer)::bigint, "
    "((sum(eingang) - sum(ausgang)) * min(lt_price))::numeric::double precision "
    "FROM vtro_ext.v_buchungen "
    "WHERE tp_key = $1 AND zeit < vtro_ext.f_zeit(($2::date + 1)::timestamp) "
    "GROUP BY gegen_tp_key, lt_key ORDER BY gegen_tp_key, lt_key";
// Nur Zeiten von 1970-01-01 00:00:00 bis 9999-12-31 23:59:59 zählen.
constexpr std::string_view kSqlImportstand =
    "SELECT "
    "(SELECT count(DISTINCT cloud_confirmation_id) FROM vtro_ext.saldo_bestaetigung WHERE status = 'pending') "
    "+ (SELECT count(*) FROM vtro_ext.hinweis WHERE status = 'pending'), "
    "(SELECT floor(min(z))::bigint FROM ("
    "  SELECT created_zeit AS z FROM vtro_ext.saldo_bestaetigung WHERE status = 'pending' "
    "  UNION ALL SELECT created_zeit FROM vtro_ext.hinweis WHERE status = 'pending') o "
    " WHERE z >= 0 AND z <= 253402300799), "
    "(SELECT floor(max(z))::bigint FROM ("
    "  SELECT import_zeit AS z FROM vtro_ext.saldo_bestaetigung "
    "  UNION ALL SELECT import_zeit FROM vtro_ext.hinweis) i "
    " WHERE z >= 0 AND z <= 253402300799)";

// Ob die Datenbank den Eingabestand kennt und die Rolle ihn abfragen darf; ohne diese Vorfrage
// stünde bei einer älteren Installation in jedem Zyklus ein Fehler im Protokoll des Servers.
constexpr std::string_view kSqlEingabestandDa =
    "SELECT COALESCE(has_function_privilege("
    "to_regprocedure('vtro_ext.f_eingabestand(numeric)')::oid, 'EXECUTE'), false)";
constexpr std::string_view kSqlEingabestand = "SELECT vtro_ext.f_eingabestand($1::numeric)";

// Attaches ErrNullMenge as the cause, so callers can recognise the case without comparing texts.
// The callers put its text at the front of the message themselves.
Error nullMenge(std::string text) { return Error::Kette(std::move(text), Error(ErrNullMenge)); }

// Schreibt den Wert einer Ergebnisspalte in ein Feld oder gibt den Lesefehler zurück.
#define VTRO_LIES(ziel, ausdruck) \
  do {                            \
    auto vtro_w = (ausdruck);     \
    if (!vtro_w) return vtro_w.error(); \
    ziel = std::move(*vtro_w);    \
  } while (0)

// Liest die Zeilen einer Anfrage einzeln, ohne sie gesammelt im Speicher zu halten. Fehler
// beim Lesen einer Zeile (NULL-Mengen, unlesbare Werte) kommen unverändert zurück, Fehler der
// Anfrage selbst mit dem Präfix der Operation.
template <class F>
basis::Status zeilenweise(Abfragequelle& q, const Kontext& ktx, std::string_view sql, const Parameter& p,
                          std::string_view praefix, F&& f) {
  // A failure of the row callback and one of the query come back through the same status. The flag
  // keeps them apart, so only the query's own failure gets the prefix.
  bool vonZeile = false;
  auto s = q.Zeilenweise(ktx, sql, p, [&](const Resultat& r, int i) -> basis::Status {
    basis::Status st = f(r, i);
    if (!st) vonZeile = true;
    return st;
  });
  if (!s && !vonZeile) return Error::Umhuellen(praefix, s.error());
  return s;
}

}  // namespace

// Strict parse with 0 for anything unusable: "42" and "+42" give 42, "42a", an empty text and a
// number beyond int64 give 0. "-5" gives -5, which LiesSnapshot turns away together with 0.
int64_t OwnerSchluessel(std::string_view text) {
  std::string_view t = basis::TrimSpace(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // from_chars does not accept a plus sign but does accept a minus, so after the plus is removed
    // "+-5" would be read as -5 without this check.
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first foreign character without an error; only the comparison with the
  // end shows that the whole text was a number.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

Ergebnis<SystemInfo> LiesSystemInfo(Abfragequelle& q, const Kontext& ktx) {
  auto r = q.Abfrage(ktx, kSqlSystemInfo);
  if (!r) return Error::Umhuellen("v_systeminfo nicht lesbar: ", r.error());
  if (r->Zeilen() == 0) return Error("vtro_ext.v_systeminfo liefert keine Zeile — Schema unvollständig?");
  SystemInfo si;
  std::optional<std::string> t;
  VTRO_LIES(t, r->OptText(0, 0));
  si.DBVersion = t.value_or("");
  VTRO_LIES(t, r->OptText(0, 1));
  si.Saldocalc = t.value_or("");
  int64_t richtung = 0;
  VTRO_LIES(richtung, r->Int64(0, 2));
  si.SaldoRichtung = static_cast<int>(richtung);
  VTRO_LIES(t, r->OptText(0, 3));
  si.ExtSchemaVersion = t.value_or("");
  VTRO_LIES(t, r->OptText(0, 4));
  // A missing or unreadable key becomes 0 and no error, so the system info can still be read
  // without an owner. LiesSnapshot is where the key becomes mandatory.
  si.OwnerTPKey = t ? OwnerSchluessel(*t) : 0;
  VTRO_LIES(t, r->OptText(0, 5));
  si.OwnerTPGruppe = t.value_or("");
  VTRO_LIES(t, r->OptText(0, 6));
  si.OwnerLTGruppe = t.value_or("");
  return si;
}

// Returns true when the role cannot read benutzer. Only the privilege is looked up, so no row of
// the table is touched.
Ergebnis<bool> LiesHaertungHaelt(Abfragequelle& q, const Kontext& ktx) {
  constexpr std::string_view kPraefix = "Härtungs-Selbsttest nicht auswertbar: ";
  auto r = q.Abfrage(ktx, kSqlHaertung);
  if (!r) return Error::Umhuellen(kPraefix, r.error());
  bool gefunden = false;
  VTRO_LIES(gefunden, r->Bool(0, 0));
  // A table that was not found is an error and not a passed test. The check must come before
  // column 1 is read, because has_any_column_privilege yields NULL for a NULL table.
  if (!gefunden) {
    std::string pfad;
    VTRO_LIES(pfad, r->Text(0, 2));
    return Error(fmt::format("{}Tabelle benutzer ist im Suchpfad ({}) nicht zu finden", kPraefix, pfad));
  }
  bool lesbar = false;
  VTRO_LIES(lesbar, r->Bool(0, 1));
  return !lesbar;
}

// Goes by table name and not by row order. Rows with other names are skipped before their value is
// read, and a counter without a row keeps its initial value.
Ergebnis<SourceChangeCounters> LiesTableChanges(Abfragequelle& q, const Kontext& ktx) {
  auto r = q.Abfrage(ktx, kSqlTableChanges);
  if (!r) return Error::Umhuellen("v_tablechanges nicht lesbar: ", r.error());
  SourceChangeCounters z;
  for (int i = 0; i < r->Zeilen(); ++i) {
    std::string name;
    VTRO_LIES(name, r->Text(i, 0));
    int64_t* ziel = name == "bewegungen"        ? &z.Bewegungen
                    : name == "bewegungen_kopf" ? &z.BewegungenKopf
                    : name == "tauschpartner"   ? &z.Tauschpartner
                    : name == "ladungstraeger"  ? &z.Ladungstraeger
                                                : nullptr;
    if (ziel) VTRO_LIES(*ziel, r->Int64(i, 1));
  }
  return z;
}

Ergebnis<std::vector<SaldoZeile>> LiesMonatssaldo(Abfragequelle& q, const Kontext& ktx,
                                                  std::chrono::year_month_day stichtag, int64_t owner) {
  static const char* const kMengen[] = {"eingang", "ausgang", "saldo", "veingang", "vausgang", "vsaldo"};
  std::vector<SaldoZeile> aus;
  auto s = zeilenweise(q, ktx, kSqlMonatssaldo, {datum(stichtag), zahl(owner)}, "f_monatssaldo nicht lesbar: ",
                       [&](const Resultat& r, int i) -> basis::Status {
    SaldoZeile z;
    VTRO_LIES(z.GegenTPKey, r.Int64(i, 0));
    VTRO_LIES(z.LtKey, r.Int64(i, 1));
    // The NULL check runs before the quantities are read, so the error can name the pair and the
    // column: column 4 gives kMengen[2], saldo. The two keys have to be read before it for the
    // same reason.
    for (int sp = 2; sp <= 7; ++sp)
      if (r.IstNull(i, sp))
        return nullMenge(fmt::format("{}: Saldo-Zeile ({}/{}) hat {} = NULL", ErrNullMenge.text, z.GegenTPKey,
                                     z.LtKey, kMengen[sp - 2]));
    VTRO_LIES(z.Eingang, r.Int64(i, 2));
    VTRO_LIES(z.Ausgang, r.Int64(i, 3));
    VTRO_LIES(z.Saldo, r.Int64(i, 4));
    VTRO_LIES(z.Veingang, r.Int64(i, 5));
    VTRO_LIES(z.Vausgang, r.Int64(i, 6));
    VTRO_LIES(z.Vsaldo, r.Int64(i, 7));
    // The only value of the row that may be missing, so it is left out of the NULL check.
    VTRO_LIES(z.LtPriceSaldo, r.OptDouble(i, 8));
    int64_t richtung = 0;
    VTRO_LIES(richtung, r.Int64(i, 9));
    z.SaldoRichtung = static_cast<int>(richtung);
    aus.push_back(std::move(z));
    return basis::Ok();
  });
  if (!s) return s.error();
  return aus;
}

Ergebnis<std::vector<BuchungZeile>> LiesBuchungen(Abfragequelle& q, const Kontext& ktx, int64_t owner,
                                                  int64_t von, int64_t bis) {
  std::vector<BuchungZeile> aus;
  auto s = LiesBuchungen(q, ktx, owner, von, bis, [&](BuchungZeile& b) {
    // Moving is allowed because the streaming overload fills the row again before it calls the
    // sink the next time.
    aus.push_back(std::move(b));
    return basis::Ok();
  });
  if (!s) return s.error();
  return aus;
}

basis::Status LiesBuchungen(Abfragequelle& q, const Kontext& ktx, int64_t owner, int64_t von, int64_t bis,
                            const Buchungssenke& senke) {
  // One row object serves all rows, which reuses its string buffers. The sink gets it by reference
  // and must copy or move what it wants to keep, since the next row overwrites it.
  BuchungZeile b;
  return zeilenweise(q, ktx, kSqlBuchungen, {zahl(owner), zahl(von), zahl(bis)}, "v_buchungen nicht lesbar: ",
                       [&](const Resultat& r, int i) -> basis::Status {
    VTRO_LIES(b.GegenTPKey, r.Int64(i, 0));
    VTRO_LIES(b.LtKey, r.Int64(i, 1));
    VTRO_LIES(b.BewegungKey, r.Int64(i, 2));
    // Columns 9 to 16 are the eight quantities. BewegungKey is read before them so that the
    // message can name the booking.
    for (int sp = 9; sp <= 16; ++sp)
      if (r.IstNull(i, sp))
        return nullMenge(fmt::format("{}: Buchung {} hat {} = NULL", ErrNullMenge.text, b.BewegungKey,
                                     r.SpaltenName(sp)));
    VTRO_LIES(b.KopfKey, r.Int64(i, 3));
    VTRO_LIES(b.Zeit, r.Int64(i, 4));
    VTRO_LIES(b.Belegnr, r.Text(i, 5));
    VTRO_LIES(b.KopfText, r.Text(i, 6));
    VTRO_LIES(b.Bemerkung, r.Text(i, 7));
    int64_t seite = 0;
    VTRO_LIES(seite, r.Int64(i, 8));
    b.Seite = static_cast<int>(seite);
    VTRO_LIES(b.Tp1Lt, r.Int64(i, 9));
    VTRO_LIES(b.Tp1LtMulti, r.Int64(i, 10));
    VTRO_LIES(b.Tp2Lt, r.Int64(i, 11));
    VTRO_LIES(b.Tp2LtMulti, r.Int64(i, 12));
    VTRO_LIES(b.Eingang, r.Int64(i, 13));
    VTRO_LIES(b.EingangMultifaktor, r.Int64(i, 14));
    VTRO_LIES(b.Ausgang, r.Int64(i, 15));
    VTRO_LIES(b.AusgangMultifaktor, r.Int64(i, 16));
    VTRO_LIES(b.ValidKey, r.Int64(i, 17));
    // An error from the sink passes through zeilenweise like a row error and so reaches the caller
    // without the v_buchungen prefix.
    return senke(b);
  });
}

// Bookings with NULL quantities are added up over all pairs and reported once at the end. If one
// pair has 2 of them with smallest key 40 and another has 3 with smallest key 17, the error speaks
// of 5 bookings and names 17.
Ergebnis<std::vector<UebertragZeile>> LiesUebertraege(Abfragequelle& q, const Kontext& ktx, int64_t owner,
                                                      int64_t bis) {
  std::vector<UebertragZeile> aus;
  int64_t nullSumme = 0;
  std::optional<int64_t> kleinste;
  auto s = zeilenweise(q, ktx, kSqlUebertraege, {zahl(owner), zahl(bis)},
                       "v_buchungen (Summen vor dem Schnitt) nicht lesbar: ",
                       [&](const Resultat& r, int i) -> basis::Status {
    UebertragZeile u;
    VTRO_LIES(u.GegenTPKey, r.Int64(i, 0));
    VTRO_LIES(u.LtKey, r.Int64(i, 1));
    int64_t nullAnzahl = 0;
    VTRO_LIES(nullAnzahl, r.Int64(i, 7));
    if (nullAnzahl > 0) {
      nullSumme += nullAnzahl;
      std::optional<int64_t> k;
      VTRO_LIES(k, r.OptInt64(i, 8));
      if (k && (!kleinste || *k < *kleinste)) kleinste = k;
      // Returning Ok keeps the reading going so that the count becomes complete. The pair itself
      // is not added, and the whole result is dropped at the end anyway.
      return basis::Ok();
    }
    // A sum can be NULL even with a null count of 0, because that count does not look at veingang
    // and vausgang. This case ends the reading at once.
    for (int sp = 3; sp <= 6; ++sp)
      if (r.IstNull(i, sp))
        return nullMenge(fmt::format("{}: Summe vor dem Schnitt ({}/{}) ist NULL", ErrNullMenge.text,
                                     u.GegenTPKey, u.LtKey));
    VTRO_LIES(u.Anzahl, r.Int64(i, 2));
    VTRO_LIES(u.Eingang, r.Int64(i, 3));
    VTRO_LIES(u.Ausgang, r.Int64(i, 4));
    VTRO_LIES(u.Veingang, r.Int64(i, 5));
    VTRO_LIES(u.Vausgang, r.Int64(i, 6));
    aus.push_back(std::move(u));
    return basis::Ok();
  });
  if (!s) return s.error();
  if (nullSumme > 0)
    return nullMenge(fmt::format("{}: {} Buchung(en) vor dem Schnitt mit einer NULL-Menge, darunter Buchung {}",
                                 ErrNullMenge.text, nullSumme, kleinste.value_or(0)));
  return aus;
}

// Überträge und Salden aus kSqlSummen. Die Fehler kommen in der Reihenfolge, in der getrennte
// Lesevorgänge sie meldeten: erst die der Überträge, dann (nach den Buchungen, die der Aufrufer
// dazwischen liest) die der Salden; den der Salden gibt `saldenFehler` zurück.
struct Summen {
  std::vector<UebertragZeile> Uebertraege;
  std::vector<SaldoZeile> Salden;
  std::optional<Error> SaldenFehler;
};
// Unlike the separate readers, this one must not stop at a NULL quantity, since each row feeds
// both lists. It stores such errors and ranks them after the last row. Values that cannot be read
// still end it directly.
Ergebnis<Summen> LiesSummen(Abfragequelle& q, const Kontext& ktx, std::chrono::year_month_day stichtag,
                           int64_t owner, int richtung, int64_t uebertragBis) {
  static const char* const kMengen[] = {"eingang", "ausgang", "saldo", "veingang", "vausgang", "vsaldo"};
  Summen aus;
  int64_t nullSumme = 0;
  std::optional<int64_t> kleinste;
  std::optional<Error> halt;  // eine NULL-Summe vor dem Schnitt beendet die Überträge sofort
  auto s = zeilenweise(q, ktx, kSqlSummen,
                       {zahl(owner), datum(stichtag), zahl(richtung), zahl(uebertragBis)},
                       "v_buchungen (Summen vor dem Schnitt) nicht lesbar: ",
                       [&](const Resultat& r, int i) -> basis::Status {
    int64_t gegen = 0, lt = 0, anzahl = 0;
    VTRO_LIES(gegen, r.Int64(i, 0));
    VTRO_LIES(lt, r.Int64(i, 1));
    VTRO_LIES(anzahl, r.Int64(i, 2));
    // A count of 0 means that the pair has bookings only from the cut on. Its filtered sums are
    // then NULL by nature, which is no error, and it gets no carry-over row.
    if (anzahl > 0 && !halt) {
      int64_t nullAnzahl = 0;
      VTRO_LIES(nullAnzahl, r.Int64(i, 7));
      if (nullAnzahl > 0) {
        nullSumme += nullAnzahl;
        std::optional<int64_t> k;
        VTRO_LIES(k, r.OptInt64(i, 8));
        // Keeps the smallest key over all pairs, as in LiesUebertraege, so both ways of reading
        // name the same booking.
        if (k && (!kleinste || *k < *kleinste)) kleinste = k;
      } else if (r.IstNull(i, 3) || r.IstNull(i, 4) || r.IstNull(i, 5) || r.IstNull(i, 6)) {
        // From here on the carry-over part is skipped for the remaining rows, while their balances
        // are still read.
        halt = nullMenge(fmt::format("{}: Summe vor dem Schnitt ({}/{}) ist NULL", ErrNullMenge.text, gegen, lt));
      } else {
        UebertragZeile u{.GegenTPKey = gegen, .LtKey = lt, .Anzahl = anzahl};
        VTRO_LIES(u.Eingang, r.Int64(i, 3));
        VTRO_LIES(u.Ausgang, r.Int64(i, 4));
        VTRO_LIES(u.Veingang, r.Int64(i, 5));
        VTRO_LIES(u.Vausgang, r.Int64(i, 6));
        aus.Uebertraege.push_back(u);
      }
    }
    // Only the first balance error is kept. Later rows still pass through the carry-over part
    // above, whose errors take precedence.
    if (aus.SaldenFehler) return basis::Ok();
    for (int sp = 9; sp <= 14; ++sp)
      if (r.IstNull(i, sp)) {
        // kMengen starts at column 9 here: column 11 gives kMengen[2], saldo.
        aus.SaldenFehler = nullMenge(fmt::format("{}: Saldo-Zeile ({}/{}) hat {} = NULL", ErrNullMenge.text, gegen,
                                                 lt, kMengen[sp - 9]));
        return basis::Ok();
      }
    SaldoZeile z{.GegenTPKey = gegen, .LtKey = lt};
    VTRO_LIES(z.Eingang, r.Int64(i, 9));
    VTRO_LIES(z.Ausgang, r.Int64(i, 10));
    VTRO_LIES(z.Saldo, r.Int64(i, 11));
    VTRO_LIES(z.Veingang, r.Int64(i, 12));
    VTRO_LIES(z.Vausgang, r.Int64(i, 13));
    VTRO_LIES(z.Vsaldo, r.Int64(i, 14));
    VTRO_LIES(z.LtPriceSaldo, r.OptDouble(i, 15));
    // The statement has no column for the sign; it is the same value that went in as $3, so the
    // row and its computed balance agree.
    z.SaldoRichtung = richtung;
    aus.Salden.push_back(std::move(z));
    return basis::Ok();
  });
  if (!s) return s.error();
  // halt wins over the count, just as LiesUebertraege would have stopped at that pair.
  // SaldenFehler is not an error of this function; the caller raises it after the bookings.
  if (halt) return *halt;
  if (nullSumme > 0)
    return nullMenge(fmt::format("{}: {} Buchung(en) vor dem Schnitt mit einer NULL-Menge, darunter Buchung {}",
                                 ErrNullMenge.text, nullSumme, kleinste.value_or(0)));
  return aus;
}

// Two separate statements, so the lists are sure to show the same state only inside a transaction
// like the one in LiesSnapshot.
Ergebnis<Stammdatenliste> LiesStammdaten(Abfragequelle& q, const Kontext& ktx) {
  Stammdatenliste s;
  auto tp = q.Abfrage(ktx, kSqlStammdatenTP);
  if (!tp) return Error::Umhuellen("v_stammdaten_tp nicht lesbar: ", tp.error());
  s.Tauschpartner.reserve(tp->Zeilen());
  for (int i = 0; i < tp->Zeilen(); ++i) {
    StammdatenTP t;
    VTRO_LIES(t.Key, tp->Int64(i, 0));
    VTRO_LIES(t.Kurzbez, tp->Text(i, 1));
    VTRO_LIES(t.Refno, tp->Text(i, 2));
    VTRO_LIES(t.Bez1, tp->Text(i, 3));
    VTRO_LIES(t.Bez2, tp->Text(i, 4));
    VTRO_LIES(t.Land, tp->Text(i, 5));
    VTRO_LIES(t.Email, tp->Text(i, 6));
    VTRO_LIES(t.Inaktiv, tp->Bool(i, 7));
    VTRO_LIES(t.EditTime, tp->OptInt64(i, 8));
    s.Tauschpartner.push_back(std::move(t));
  }
  auto lt = q.Abfrage(ktx, kSqlStammdatenLT);
  if (!lt) return Error::Umhuellen("v_stammdaten_lt nicht lesbar: ", lt.error());
  s.Ladungstraeger.reserve(lt->Zeilen());
  for (int i = 0; i < lt->Zeilen(); ++i) {
    StammdatenLT l;
    VTRO_LIES(l.Key, lt->Int64(i, 0));
    VTRO_LIES(l.Kurzbez, lt->Text(i, 1));
    VTRO_LIES(l.Refno, lt->Text(i, 2));
    VTRO_LIES(l.Bez1, lt->Text(i, 3));
    VTRO_LIES(l.Bez2, lt->Text(i, 4));
    VTRO_LIES(l.Weight, lt->OptDouble(i, 5));
    VTRO_LIES(l.Inaktiv, lt->Bool(i, 6));
    VTRO_LIES(l.EditTime, lt->OptInt64(i, 7));
    s.Ladungstraeger.push_back(std::move(l));
  }
  return s;
}

// Offen counts a confirmation once, however many rows it has: three pending rows of one
// confirmation and two pending notices give 3. The two times are NULL when no row has a valid one,
// hence the optional reads.
Ergebnis<Importstand> LiesImportstand(Abfragequelle& q, const Kontext& ktx) {
  auto r = q.Abfrage(ktx, kSqlImportstand);
  if (!r) return Error::Umhuellen("Importstand nicht lesbar: ", r.error());
  if (r->Zeilen() != 1) return Error("Importstand nicht lesbar: keine Zeile");
  Importstand s;
  VTRO_LIES(s.Offen, r->Int64(0, 0));
  VTRO_LIES(s.AeltesteOffen, r->OptInt64(0, 1));
  VTRO_LIES(s.LetzterImport, r->OptInt64(0, 2));
  return s;
}

// An empty result has two possible reasons: the function is missing or not allowed for this role,
// or it returned NULL itself. Callers cannot tell these apart, but a failing query does come back
// as an error.
Ergebnis<std::optional<std::string>> LiesEingabestand(Abfragequelle& q, const Kontext& ktx, int64_t bis) {
  constexpr std::string_view kPraefix = "f_eingabestand nicht lesbar: ";
  auto da = q.Abfrage(ktx, kSqlEingabestandDa);
  if (!da) return Error::Umhuellen(kPraefix, da.error());
  bool vorhanden = false;
  VTRO_LIES(vorhanden, da->Bool(0, 0));
  // The function may only be called after this check; calling it on an older installation would
  // raise a server error in every cycle.
  if (!vorhanden) return std::optional<std::string>{};
  auto r = q.Abfrage(ktx, kSqlEingabestand, {zahl(bis)});
  if (!r) return Error::Umhuellen(kPraefix, r.error());
  std::optional<std::string> stand;
  VTRO_LIES(stand, r->OptText(0, 0));
  return stand;
}

// ---------------------------------------------------------------------------------------
// Store

Ergebnis<Store> Store::Open(const Kontext& ktx, std::string_view dsn) { return Open(ktx, dsn, PoolGrenzen{}); }

Ergebnis<Store> Store::Open(const Kontext& ktx, std::string_view dsn, PoolGrenzen vorgabe) {
  auto angaben = Verbindungsangaben::Lesen(dsn);
  if (!angaben) return Error::Umhuellen("DSN nicht lesbar: ", angaben.error());
  PoolGrenzen g = vorgabe;
  // Limits given in the DSN override those of the caller. They have to be taken over before
  // angaben is moved into the pool below.
  if (angaben->PoolMax) g.Max = *angaben->PoolMax;
  if (angaben->PoolMin) g.Min = *angaben->PoolMin;
  std::shared_ptr<db::Pool> pool;
  try {
    // Building the pool can throw; the exception is turned into an error here so that callers have
    // one way of handling failure.
    pool = std::make_shared<db::Pool>(std::move(*angaben), g);
  } catch (const std::exception& e) {
    return Error::Umhuellen("Verbindungspool nicht aufbaubar: ", Error(e.what()));
  }
  // One real query makes a wrong address or login show up when opening and not at the first read.
  // On failure the pool is closed again before the error is returned.
  auto ping = pool->Abfrage(ktx, "SELECT 1");
  if (!ping) {
    pool->Schliessen();
    return Error::Umhuellen("Kunden-DB nicht erreichbar: ", ping.error());
  }
  return Store(std::move(pool));
}

void Store::Close() {
  if (pool_) pool_->Schliessen();
}

// This and the following methods read over the pool without a common transaction. Figures from
// several calls may belong to different states; LiesSnapshot is there for figures that must fit
// together.
Ergebnis<db::SystemInfo> Store::SystemInfo(const Kontext& ktx) const { return LiesSystemInfo(*pool_, ktx); }
Ergebnis<bool> Store::HaertungHaelt(const Kontext& ktx) const { return LiesHaertungHaelt(*pool_, ktx); }
Ergebnis<SourceChangeCounters> Store::TableChanges(const Kontext& ktx) const {
  return LiesTableChanges(*pool_, ktx);
}
Ergebnis<std::vector<SaldoZeile>> Store::Monatssaldo(const Kontext& ktx, std::chrono::year_month_day stichtag,
                                                     int64_t owner) const {
  return LiesMonatssaldo(*pool_, ktx, stichtag, owner);
}
Ergebnis<std::vector<BuchungZeile>> Store::Buchungen(const Kontext& ktx, int64_t owner, int64_t von,
                                                     int64_t bis) const {
  return LiesBuchungen(*pool_, ktx, owner, von, bis);
}
Ergebnis<std::vector<UebertragZeile>> Store::Uebertraege(const Kontext& ktx, int64_t owner, int64_t bis) const {
  return LiesUebertraege(*pool_, ktx, owner, bis);
}
Ergebnis<Stammdatenliste> Store::Stammdaten(const Kontext& ktx) const { return LiesStammdaten(*pool_, ktx); }
Ergebnis<std::optional<std::string>> Store::Eingabestand(const Kontext& ktx, int64_t bis) const {
  return LiesEingabestand(*pool_, ktx, bis);
}

// Reads all parts on one borrowed connection in one read-only transaction, so balances, bookings
// and counters describe the same state. An error in any part discards the snapshot.
Ergebnis<Snapshot> Store::LiesSnapshot(const Kontext& ktx, std::chrono::year_month_day stichtag, int64_t cutoff,
                                       int64_t schnittCutoff, std::chrono::system_clock::time_point gelesenUm,
                                       const Buchungssenke& buchungen) const {
  auto leihe = pool_->Leihen(ktx);
  if (!leihe) return Error::Umhuellen("Lese-Transaktion nicht startbar: ", leihe.error());
  Verbindung& v = **leihe;
  if (auto b = v.Ausfuehren(ktx, kSqlBeginn); !b)
    return Error::Umhuellen("Lese-Transaktion nicht startbar: ", b.error());
  // SET LOCAL ends with the transaction, so the rollback also resets this setting before the
  // connection serves someone else. It therefore has to come after BEGIN.
  if (auto b = v.Ausfuehren(ktx, kSqlOhneJit); !b)
    return Error::Umhuellen("Lese-Transaktion nicht startbar: ", b.error());

  // Auf jedem Weg zurückrollen, auch nach Erfolg. Gelingt das nicht (etwa nach einem
  // Abbruch), nimmt der Pool die Verbindung nicht zurück; der Server rollt beim Schließen
  // zurück.
  struct Zurueckrollen {
    Verbindung& v;
    // rollback is declared after leihe and so destroyed before it: the transaction is ended while
    // the connection is still borrowed.
    ~Zurueckrollen() {
      if (!v.Intakt()) return;
      // Takes a fresh context, because the caller's may already be cancelled and would stop the
      // ROLLBACK too. The limit of 5 seconds keeps a hanging server from blocking the return for
      // good.
      auto ktx = Kontext::Hintergrund().MitZeitlimit(std::chrono::seconds(5));
      [[maybe_unused]] auto r = v.Ausfuehren(ktx, "ROLLBACK");
    }
  } rollback{v};

  Verbindungsquelle tx(v);
  Snapshot s;
  // The first query fixes the state that REPEATABLE READ shows to all later ones. Its result also
  // supplies the owner key and the sign for them.
  VTRO_LIES(s.Info, LiesSystemInfo(tx, ktx));
  // Covers the 0 of OwnerSchluessel for a missing or unreadable key as well as negative numbers,
  // and stops before the expensive queries run.
  if (s.Info.OwnerTPKey <= 0)
    return Error("vtro_ext.config['owner_tp_key'] ist nicht gesetzt — ohne Eigenfirma kein Payload");
  const int64_t owner = s.Info.OwnerTPKey;
  // Read in the same transaction as the bookings, so the counters belong exactly to the data
  // delivered with them.
  VTRO_LIES(s.Zaehler, LiesTableChanges(tx, ktx));
  if (auto b = v.Ausfuehren(ktx, kSqlOhneSortierung); !b)
    return Error::Umhuellen("v_buchungen (Summen vor dem Schnitt) nicht lesbar: ", b.error());
  Summen summen;
  // The carry-over ends where the booking list begins. With cutoff 1000 and schnittCutoff 700 it
  // covers times below 700 and the list those from 700 to below 1000. With schnittCutoff 1200 the
  // list is empty, and min keeps the carry-over from reaching past the cutoff.
  VTRO_LIES(summen, LiesSummen(tx, ktx, stichtag, owner, s.Info.SaldoRichtung, std::min(cutoff, schnittCutoff)));
  if (auto b = v.Ausfuehren(ktx, kSqlSortierung); !b)
    return Error::Umhuellen("v_buchungen nicht lesbar: ", b.error());
  s.Uebertraege = std::move(summen.Uebertraege);
  // With a sink, s.Buchungen stays empty and the rows go out while the snapshot is still being
  // read. A later step can still fail, so the sink's rows count only once this method returns
  // successfully.
  if (buchungen) {
    if (auto b = LiesBuchungen(tx, ktx, owner, schnittCutoff, cutoff, buchungen); !b) return b.error();
  } else {
    VTRO_LIES(s.Buchungen, LiesBuchungen(tx, ktx, owner, schnittCutoff, cutoff));
  }
  // Held back until now so that an error in the bookings is reported before one in the balances.
  if (summen.SaldenFehler) return *summen.SaldenFehler;
  s.Salden = std::move(summen.Salden);
  Stammdatenliste st;
  VTRO_LIES(st, LiesStammdaten(tx, ktx));
  s.Tauschpartner = std::move(st.Tauschpartner);
  s.Ladungstraeger = std::move(st.Ladungstraeger);
  VTRO_LIES(s.Importstand, LiesImportstand(tx, ktx));
  // The time comes from the caller and not from the database clock.
  s.GelesenUm = gelesenUm;
  return s;
}

// Builds the statements with their parameters without running them. Changes to the queries or
// their order in LiesSnapshot must be repeated here, or measurements would no longer match the
// real run.
SnapshotAnweisungen SnapshotAnweisungenFuer(std::chrono::year_month_day stichtag, int64_t owner, int64_t cutoff,
                                            int64_t schnittCutoff) {
  SnapshotAnweisungen a;
  a.Vorbereitung = {{kSqlBeginn, {}}, {kSqlOhneJit, {}}, {kSqlOhneSortierung, {}}};
  // The sign is fixed at "1", since no v_systeminfo has been read here. It only multiplies
  // finished sums and does not change which rows are read.
  a.Abfragen = {{kSqlSystemInfo, {}},
                {kSqlTableChanges, {}},
                {kSqlSummen, {zahl(owner), datum(stichtag), "1", zahl(std::min(cutoff, schnittCutoff))}},
                {kSqlBuchungen, {zahl(owner), zahl(schnittCutoff), zahl(cutoff)}},
                {kSqlStammdatenTP, {}},
                {kSqlStammdatenLT, {}},
                {kSqlImportstand, {}}};
  return a;
}

}  // namespace vtro::db
