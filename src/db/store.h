// Store: der Zugang des laufenden Dienstes zur Kunden-Datenbank als vtro_connector.
//
// Alle Lesezugriffe gehen über die Views und Funktionen von vtro_ext. Jede Leseoperation
// gibt es als freie Funktion über einer Abfragequelle (Pool oder offene Transaktion) und als
// Methode von Store, die sie auf dem Pool ausführt. LiesSnapshot liest alles für einen Upload
// in einer lesenden Transaktion mit Isolationsstufe REPEATABLE READ, die auf jedem Weg
// zurückgerollt wird.
//
// Fehler tragen den Text ihrer Operation und behalten die Ursache. Eine NULL-Menge endet
// immer mit einem Fehler, der ErrNullMenge enthält. Ein abgebrochener Kontext bricht die
// laufende Anweisung auf dem Server ab; der Pool bleibt nutzbar.
//
// Store ist kopierbar (Kopien teilen den Pool) und für gleichzeitige Nutzung sicher. Er
// schreibt außerdem die Staging-Zeilen (staging.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/pool.h"
#include "db/staging.h"

namespace vtro::db {

inline const basis::Sentinel ErrNullMenge{"NULL-Menge in bewegungen — Datenanomalie, Upload angehalten"};

// Eine Zeile von vtro_ext.v_systeminfo.
struct SystemInfo {
  std::string DBVersion;
  std::string Saldocalc;
  int SaldoRichtung = 1;
  std::string ExtSchemaVersion;
  int64_t OwnerTPKey = 0;  // 0: nicht gesetzt oder keine Dezimalzahl
  std::string OwnerTPGruppe;
  std::string OwnerLTGruppe;

  // Die Auswertung ist auf eine Gruppe eingeschränkt.
  bool Gruppeneinschraenkung() const { return !OwnerTPGruppe.empty() || !OwnerLTGruppe.empty(); }
};

// Änderungszähler der Anwendung; eine Tabelle ohne Zählerzeile liest 0.
struct SourceChangeCounters {
  int64_t Bewegungen = 0;
  int64_t BewegungenKopf = 0;
  int64_t Tauschpartner = 0;
  int64_t Ladungstraeger = 0;
  bool operator==(const SourceChangeCounters&) const = default;
};

// Eine Zeile von f_monatssaldo für die eigene Firma.
struct SaldoZeile {
  int64_t GegenTPKey = 0, LtKey = 0;
  int64_t Eingang = 0, Ausgang = 0, Saldo = 0;
  int64_t Veingang = 0, Vausgang = 0, Vsaldo = 0;
  std::optional<double> LtPriceSaldo;
  int SaldoRichtung = 1;
};

// Eine Buchung aus der Sicht der eigenen Firma. Zeit in Wanduhrsekunden.
struct BuchungZeile {
  int64_t GegenTPKey = 0, LtKey = 0, BewegungKey = 0, KopfKey = 0, Zeit = 0;
  std::string Belegnr, KopfText, Bemerkung;
  int Seite = 0;
  int64_t Tp1Lt = 0, Tp1LtMulti = 0, Tp2Lt = 0, Tp2LtMulti = 0;
  int64_t Eingang = 0, EingangMultifaktor = 0, Ausgang = 0, AusgangMultifaktor = 0;
  int64_t ValidKey = 0;
};

// Übertrag eines Partners und Ladungsträgers: Summen aller Buchungen vor dem Schnitt.
struct UebertragZeile {
  int64_t GegenTPKey = 0, LtKey = 0, Anzahl = 0;
  int64_t Eingang = 0, Ausgang = 0, Veingang = 0, Vausgang = 0;
};

struct StammdatenTP {
  int64_t Key = 0;
  std::string Kurzbez, Refno, Bez1, Bez2, Land, Email;
  bool Inaktiv = false;
  std::optional<int64_t> EditTime;
};

struct StammdatenLT {
  int64_t Key = 0;
  std::string Kurzbez, Refno, Bez1, Bez2;
  std::optional<double> Weight;
  bool Inaktiv = false;
  std::optional<int64_t> EditTime;
};

struct Stammdatenliste {
  std::vector<StammdatenTP> Tauschpartner;
  std::vector<StammdatenLT> Ladungstraeger;
};

// Stand des Imports der Staging-Zeilen. Zeiten in Wanduhrsekunden.
struct Importstand {
  int64_t Offen = 0;
  std::optional<int64_t> AeltesteOffen;
  std::optional<int64_t> LetzterImport;
};

// Alles, was ein Upload braucht, aus einem Datenbankstand. Hält keine Verbindung.
struct Snapshot {
  db::SystemInfo Info;
  SourceChangeCounters Zaehler;
  std::vector<SaldoZeile> Salden;
  std::vector<BuchungZeile> Buchungen;
  std::vector<UebertragZeile> Uebertraege;
  std::vector<StammdatenTP> Tauschpartner;
  std::vector<StammdatenLT> Ladungstraeger;
  db::Importstand Importstand;
  std::chrono::system_clock::time_point GelesenUm;
};

// Die Leseoperationen über einer beliebigen Abfragequelle.
basis::Ergebnis<SystemInfo> LiesSystemInfo(Abfragequelle& q, const basis::Kontext& ktx);
basis::Ergebnis<bool> LiesHaertungHaelt(Abfragequelle& q, const basis::Kontext& ktx);
basis::Ergebnis<SourceChangeCounters> LiesTableChanges(Abfragequelle& q, const basis::Kontext& ktx);
basis::Ergebnis<std::vector<SaldoZeile>> LiesMonatssaldo(Abfragequelle& q, const basis::Kontext& ktx,
                                                         std::chrono::year_month_day stichtag,
                                                         int64_t owner);
// Buchungen mit von <= zeit < bis (Wanduhrsekunden).
basis::Ergebnis<std::vector<BuchungZeile>> LiesBuchungen(Abfragequelle& q, const basis::Kontext& ktx,
                                                         int64_t owner, int64_t von, int64_t bis);
// Nimmt die Buchungen einzeln entgegen, wie sie ankommen (die Zeile gilt nur während des
// Aufrufs und darf ausgeräumt werden); ein Fehler beendet das Lesen.
using Buchungssenke = std::function<basis::Status(BuchungZeile&)>;
// Dieselben Buchungen einzeln an die Senke, ohne sie zu sammeln.
basis::Status LiesBuchungen(Abfragequelle& q, const basis::Kontext& ktx, int64_t owner, int64_t von, int64_t bis,
                            const Buchungssenke& senke);
// Überträge aus allen Buchungen mit zeit < bis.
basis::Ergebnis<std::vector<UebertragZeile>> LiesUebertraege(Abfragequelle& q, const basis::Kontext& ktx,
                                                             int64_t owner, int64_t bis);
basis::Ergebnis<Stammdatenliste> LiesStammdaten(Abfragequelle& q, const basis::Kontext& ktx);
basis::Ergebnis<Importstand> LiesImportstand(Abfragequelle& q, const basis::Kontext& ktx);
// Fingerabdruck aller Eingaben eines Uploads mit zeit < bis (vtro_ext.f_eingabestand): Köpfe
// und Bewegungen vor bis, Partner, Ladungsträger, Gruppen, Einstellungen, config. Stimmt er
// mit dem vor einem Bau gelesenen überein, ergäbe ein neuer Bau denselben Inhalt. Leer, wenn
// die Datenbank die Funktion nicht hat (Installation vor ihr) oder die Rolle sie nicht
// aufrufen darf; dann bleibt nur der volle Bau.
basis::Ergebnis<std::optional<std::string>> LiesEingabestand(Abfragequelle& q, const basis::Kontext& ktx,
                                                              int64_t bis);

// Die Anweisungen, die LiesSnapshot in seiner Transaktion ausführt, mit denselben Texten und
// Parametern und in derselben Reihenfolge: erst die Vorbereitung (Transaktionsbeginn), dann
// die Abfragen. Für Vergleichsmessungen; owner ist der eigene Partner aus SystemInfo.
struct Anweisung {
  std::string_view Sql;
  Parameter Werte;
};
struct SnapshotAnweisungen {
  std::vector<Anweisung> Vorbereitung;
  std::vector<Anweisung> Abfragen;
};
SnapshotAnweisungen SnapshotAnweisungenFuer(std::chrono::year_month_day stichtag, int64_t owner, int64_t cutoff,
                                            int64_t schnittCutoff);

// owner_tp_key als Zahl: Leerraum ringsum entfernt, dezimale 64-Bit-Ganzzahl, sonst 0.
int64_t OwnerSchluessel(std::string_view text);

class Store : public Speicher {
 public:
  // Öffnet den Pool und prüft die Verbindung. Fehler: "DSN nicht lesbar: …",
  // "Verbindungspool nicht aufbaubar: …", "Kunden-DB nicht erreichbar: …".
  static basis::Ergebnis<Store> Open(const basis::Kontext& ktx, std::string_view dsn);
  // Wie Open, mit anderen Leerlauf- und Größenvorgaben (für Tests); die Obergrenze von 4
  // Verbindungen gilt trotzdem.
  static basis::Ergebnis<Store> Open(const basis::Kontext& ktx, std::string_view dsn, PoolGrenzen vorgabe);

  // Schließt den Pool (für alle Kopien).
  void Close();
  db::Pool& Pool() const { return *pool_; }

  basis::Ergebnis<db::SystemInfo> SystemInfo(const basis::Kontext& ktx) const;
  // true, wenn die angemeldete Rolle (vtro_connector) keine Spalte der Kerntabelle benutzer
  // lesen darf, weder selbst noch über PUBLIC noch über geerbte Rollen; false, wenn sie es darf.
  // Fragt die Rechte ab, statt den Zugriff zu versuchen, und hinterlässt so keinen Fehler im
  // Protokoll des Servers. Fehler: "Härtungs-Selbsttest nicht auswertbar: …" (auch, wenn
  // benutzer im Suchpfad der Rolle nicht zu finden ist).
  basis::Ergebnis<bool> HaertungHaelt(const basis::Kontext& ktx) const;
  basis::Ergebnis<SourceChangeCounters> TableChanges(const basis::Kontext& ktx) const;
  basis::Ergebnis<std::vector<SaldoZeile>> Monatssaldo(const basis::Kontext& ktx,
                                                       std::chrono::year_month_day stichtag,
                                                       int64_t owner) const;
  basis::Ergebnis<std::vector<BuchungZeile>> Buchungen(const basis::Kontext& ktx, int64_t owner,
                                                       int64_t von, int64_t bis) const;
  basis::Ergebnis<std::vector<UebertragZeile>> Uebertraege(const basis::Kontext& ktx, int64_t owner,
                                                           int64_t bis) const;
  basis::Ergebnis<Stammdatenliste> Stammdaten(const basis::Kontext& ktx) const;
  basis::Ergebnis<std::optional<std::string>> Eingabestand(const basis::Kontext& ktx, int64_t bis) const;

  // Liest den Snapshot: stichtag ist der letzte Tag der Periode, cutoff die Grenze dieses
  // Tags und schnittCutoff die des Übertragsdatums (beide Wanduhrsekunden, exklusiv),
  // gelesenUm der Lesezeitpunkt. Der erste scheiternde Schritt beendet das Lesen; sein
  // Fehler kommt unverändert zurück. Mit einer Senke gehen die Buchungen einzeln an sie, sobald
  // sie ankommen, und Snapshot::Buchungen bleibt leer.
  basis::Ergebnis<Snapshot> LiesSnapshot(const basis::Kontext& ktx, std::chrono::year_month_day stichtag,
                                         int64_t cutoff, int64_t schnittCutoff,
                                         std::chrono::system_clock::time_point gelesenUm,
                                         const Buchungssenke& buchungen = {}) const;

  // Staging-Schreibzugriffe (siehe staging.h).
  basis::Ergebnis<InsertErgebnis> InsertBestaetigung(const basis::Kontext& ktx, const StagingZeile& z) override;
  basis::Ergebnis<InsertErgebnis> InsertHinweis(const basis::Kontext& ktx, const HinweisZeile& z) override;

 private:
  explicit Store(std::shared_ptr<db::Pool> p) : pool_(std::move(p)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace vtro::db
