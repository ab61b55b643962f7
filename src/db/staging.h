// Staging-Schreibzugriffe: die Antworten der Cloud, je einmal in die beiden Staging-Tabellen
// von vtro_ext geschrieben, und die Einteilung von Datenbankfehlern in dauerhafte (die Zeile
// ist nie schreibbar) und vorübergehende (später erneut versuchen).
//
// Jede Einfügung ist eine einzige parametrisierte Anweisung ohne weitere Transaktion und
// ohne Wiederholung; sie ist je Kommando idempotent (command_id). Eine Verletzung der übrigen
// Eindeutigkeitsregeln (derselbe Sachverhalt unter neuer command_id) gilt als Dublette.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "basis/fehler.h"
#include "basis/kontext.h"

namespace vtro::db {

enum InsertErgebnis : int {
  InsertEingefuegt = 0,  // eine neue Zeile wurde geschrieben
  InsertDublette = 1,    // die Zeile oder derselbe Sachverhalt war schon da
};

// Eine Zeile für vtro_ext.saldo_bestaetigung, Felder in der Reihenfolge der Parameter.
// Fehlende optionale Felder werden als NULL geschrieben.
struct StagingZeile {
  std::string CommandID;
  std::string CloudConfirmationID;
  std::string SnapshotID;
  std::string Periode;
  std::string Stichtag;
  int64_t TPKey = 0;
  int64_t LtKey = 0;
  int64_t BewegungKey = 0;
  std::string Decision;
  std::optional<double> KorrekturMenge;
  std::string Kommentar;
  std::string BestaetigtVon;
  std::optional<int64_t> BestaetigtUmZeit;  // Wanduhrsekunden
  std::optional<int> SaldoRichtung;
  std::optional<int64_t> SourceCounterBewegungen;
  std::optional<int64_t> SourceCounterBewegungenKopf;
  std::optional<int64_t> SollTp1Lt;
  std::optional<int64_t> SollTp1LtMulti;
  std::optional<int64_t> SollTp2Lt;
  std::optional<int64_t> SollTp2LtMulti;
  std::optional<int64_t> SollZeit;  // Wanduhrsekunden
  std::optional<double> SollSaldo;
  std::optional<int64_t> SollKopfKey;
  std::optional<int64_t> SollTp1Key;
  std::optional<int64_t> SollTp2Key;
  std::optional<std::string> UebertragBis;
};

// Eine Zeile für vtro_ext.hinweis.
struct HinweisZeile {
  std::string CommandID;
  std::string CloudHinweisID;
  std::string Art;
  int64_t TPKey = 0;
  int64_t LtKey = 0;
  std::string SnapshotID;
  std::string Periode;
  std::string Stichtag;
  std::string BetrifftEmail;
  std::string Text;
  std::string Detail;
  std::optional<int64_t> ErkanntUmZeit;  // Wanduhrsekunden
};

// Die Anweisung, mit der InsertBestaetigung eine Zeile schreibt (Parameter in der Reihenfolge
// der Felder von StagingZeile); auch für Vergleichsmessungen.
inline constexpr const char* InsertBestaetigungSql =
    "INSERT INTO vtro_ext.saldo_bestaetigung (command_id, cloud_confirmation_id, snapshot_id, periode, "
    "stichtag, tp_key, lt_key, bewegung_key, decision, korrektur_menge, kommentar, bestaetigt_von, "
    "bestaetigt_um_zeit, saldo_richtung, source_counter_bewegungen, source_counter_bewegungen_kopf, "
    "soll_tp1_lt, soll_tp1_lt_multi, soll_tp2_lt, soll_tp2_lt_multi, soll_zeit, soll_saldo, soll_kopf_key, "
    "soll_tp1_key, soll_tp2_key, uebertrag_bis) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
    "$21, $22, $23, $24, $25, $26) ON CONFLICT (command_id) DO NOTHING";

// Was die Kommandoverarbeitung zum Schreiben braucht; Store setzt es um.
class Speicher {
 public:
  virtual ~Speicher() = default;
  // Fehler: "Staging-Insert fehlgeschlagen: …".
  virtual basis::Ergebnis<InsertErgebnis> InsertBestaetigung(const basis::Kontext& ktx, const StagingZeile& z) = 0;
  // Fehler: "Hinweis-Insert fehlgeschlagen: …".
  virtual basis::Ergebnis<InsertErgebnis> InsertHinweis(const basis::Kontext& ktx, const HinweisZeile& z) = 0;
};

// true, wenn die Kette einen Datenbankfehler mit SQLSTATE der Klasse 23 (Integrität), 42P01
// (Tabelle fehlt) oder 42703 (Spalte fehlt) enthält. Ohne Datenbankfehler (Netz, Abbruch)
// und bei jedem anderen Code false.
bool IstDauerhaft(const basis::Error& e);

struct Fehlerkennung {
  std::string SQLState;
  std::string Constraint;
  std::string Spalte;
  std::string Tabelle;
  bool operator==(const Fehlerkennung&) const = default;
};

// Kennung des Datenbankfehlers aus der Kette; vier leere Texte, wenn keiner darin ist.
Fehlerkennung FehlerKennung(const basis::Error& e);

}  // namespace vtro::db
