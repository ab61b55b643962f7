// Dünne Schicht über libpq: Verbindungsangaben, eine Verbindung mit abbrechbaren
// Anfragen, Ergebniszeilen und die Fehler des Servers.
//
// Jede blockierende Operation nimmt einen basis::Kontext. Wird er abgebrochen oder läuft
// seine Frist ab, schickt die Verbindung dem Server eine Abbruchanforderung (PQcancel),
// kehrt sofort mit der Ursache des Kontexts zurück und gilt danach als verbraucht: sie
// wird nicht wiederverwendet. Eine Verbindung dient einem Thread zur Zeit.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "plattform/wecker.h"

namespace vtro::db {

// Fehler, den der Server gemeldet hat; hängt als Nutzlast in der Fehlerkette
// (basis::Error::Als<PgFehler>()).
struct PgFehler {
  std::string SQLState;
  std::string Constraint;
  std::string Spalte;
  std::string Tabelle;
  std::string Nachricht;  // Hauptmeldung des Servers
};

// Parameter einer Anfrage im Textformat; nullopt wird als NULL gesendet.
using Parameter = std::vector<std::optional<std::string>>;

// Ergebnis einer Anfrage (besitzt das PGresult). Werte im Textformat.
class Resultat {
 public:
  Resultat() = default;
  explicit Resultat(PGresult* r) : r_(r, &PQclear) {}

  int Zeilen() const { return r_ ? PQntuples(r_.get()) : 0; }
  int Spalten() const { return r_ ? PQnfields(r_.get()) : 0; }
  bool IstNull(int zeile, int spalte) const { return PQgetisnull(r_.get(), zeile, spalte) != 0; }
  std::string_view Roh(int zeile, int spalte) const {
    return {PQgetvalue(r_.get(), zeile, spalte),
            static_cast<std::size_t>(PQgetlength(r_.get(), zeile, spalte))};
  }
  std::string SpaltenName(int spalte) const;
  // Zahl der betroffenen Zeilen eines INSERT/UPDATE/DELETE (0, wenn keine Angabe).
  int64_t Betroffen() const;

  // Lesen eines Werts. NULL in einem Feld ohne Platz dafür und Werte außerhalb des
  // Bereichs ergeben einen Fehler, der Spalte und Wert nennt.
  basis::Ergebnis<int64_t> Int64(int zeile, int spalte) const;
  basis::Ergebnis<std::optional<int64_t>> OptInt64(int zeile, int spalte) const;
  basis::Ergebnis<double> Double(int zeile, int spalte) const;
  basis::Ergebnis<std::optional<double>> OptDouble(int zeile, int spalte) const;
  basis::Ergebnis<std::string> Text(int zeile, int spalte) const;
  basis::Ergebnis<std::optional<std::string>> OptText(int zeile, int spalte) const;
  basis::Ergebnis<bool> Bool(int zeile, int spalte) const;

 private:
  std::shared_ptr<PGresult> r_;
};

// Verarbeitet Zeile zeile von r; r gilt nur während des Aufrufs.
using Zeilenfunktion = std::function<basis::Status(const Resultat& r, int zeile)>;

// Geprüfte Verbindungsangaben aus einem Verbindungstext (URI- oder Schlüssel=Wert-Form).
// client_encoding ist immer UTF8. Angaben der Form pool_* gehören dem Pool und werden
// herausgenommen.
struct Verbindungsangaben {
  std::vector<std::pair<std::string, std::string>> Angaben;
  std::optional<int64_t> PoolMax;  // pool_max_conns, falls angegeben
  std::optional<int64_t> PoolMin;  // pool_min_conns, falls angegeben

  // Liest den Verbindungstext. Ein Fehlertext nennt nie ein Kennwort: Fragmente des
  // Verbindungstexts, die libpq zitiert, werden durch *** ersetzt.
  static basis::Ergebnis<Verbindungsangaben> Lesen(std::string_view dsn);
};

class Verbindung {
 public:
  // Baut die Verbindung auf (nicht blockierend, dem Kontext folgend).
  static basis::Ergebnis<std::unique_ptr<Verbindung>> Aufbauen(const basis::Kontext& ktx,
                                                                const Verbindungsangaben& a);
  ~Verbindung();
  Verbindung(const Verbindung&) = delete;
  Verbindung& operator=(const Verbindung&) = delete;

  // Eine Anweisung mit gebundenen Parametern $1..$n (erweitertes Protokoll).
  basis::Ergebnis<Resultat> Ausfuehren(const basis::Kontext& ktx, std::string_view sql,
                                       const Parameter& p = {});
  // Wie Ausfuehren, reicht aber jede Ergebniszeile einzeln an f weiter, sobald sie ankommt
  // (Einzelzeilenmodus von libpq): es liegt nie mehr als eine Zeile im Speicher. Gibt f einen
  // Fehler zurück, werden die übrigen Zeilen gelesen und verworfen und dieser Fehler kommt
  // zurück; die Verbindung bleibt nutzbar. Ein Fehler des Servers mitten im Zeilenstrom kommt
  // nach den schon weitergereichten Zeilen.
  basis::Status Zeilenweise(const basis::Kontext& ktx, std::string_view sql, const Parameter& p,
                            const Zeilenfunktion& f);
  // Ein Skript aus beliebig vielen Anweisungen als eine Anfrage (einfaches Protokoll): der
  // Server führt es als eine implizite Transaktion aus. Liefert das letzte Ergebnis.
  basis::Ergebnis<Resultat> Skript(const basis::Kontext& ktx, std::string_view sql);

  // Verbindung steht, wurde nicht abgebrochen und ist außerhalb einer Transaktion.
  bool Wiederverwendbar() const;
  // Verbindung steht und wurde nicht abgebrochen (auch innerhalb einer Transaktion).
  bool Intakt() const;

  PGconn* Roh() const { return c_; }

 private:
  explicit Verbindung(PGconn* c);
  basis::Ergebnis<Resultat> warteAufErgebnis(const basis::Kontext& ktx, const Zeilenfunktion* f = nullptr);
  // Sendet die Anfrage mit Parametern ab (ohne zu warten).
  basis::Status sende(const basis::Kontext& ktx, std::string_view sql, const Parameter& p);
  // Wartet auf das Socket (lesen oder schreiben) oder das Ende des Kontexts.
  // true: bereit; false: Kontext beendet.
  basis::Ergebnis<bool> warte(const basis::Kontext& ktx, bool schreiben);
  void abbrechen();

  PGconn* c_ = nullptr;
  plattform::Wecker wecker_;  // der Abbruch-Rückruf weckt das Warten auf den Socket
  bool verbraucht_ = false;
};

// Text eines libpq-Verbindungsfehlers ohne abschließende Zeilenenden.
std::string VerbindungsFehlerText(const PGconn* c);

// Gibt den Bezeichner in doppelten Anführungszeichen zurück, innere verdoppelt, NUL entfernt.
std::string BezeichnerQuoten(std::string_view name);

}  // namespace vtro::db
