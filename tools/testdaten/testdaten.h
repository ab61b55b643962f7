// Testbestand der Kunden-Datenbank: das Kernschema der Desktop-Anwendung (nur was der
// Connector kennt), ein Erweiterungsschema der älteren Fassung 1.3.0 und ein
// deterministischer Generator für Partner, Ladungsträger, Gruppen und Buchungen.
//
// Alle Funktionen liefern nur SQL-Text; ausführen muss ihn der Aufrufer (als eine Anfrage).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtro::testdaten {

// Kernschema: Tabellen, Indizes, Grundzeilen in system und tablechanges, ein Benutzer, und
// wie bei der Anwendung GRANT ALL ... TO PUBLIC auf alles. Mit der Rolle der Anwendung
// ausführen, damit sie Eigentümerin wird.
std::string_view KernschemaSql();

// Erweiterungsschema in der Gestalt der Fassung 1.3.0 (ohne uebertrag_bis, ältere Views).
// Setzt vtro_connector und vtro_desktop voraus oder legt sie an.
std::string_view VtroExt130Sql();

// Umfang eines generierten Bestands. Partner 1 ist die eigene Firma (Kurzbezeichnung
// "TP00001"); je Kopf entstehen zwei Bewegungen.
struct Umfang {
  int64_t Partner = 50;          // mindestens 2
  int64_t Ladungstraeger = 6;    // mindestens 1
  int64_t Buchungen = 1000;      // Bewegungen, mindestens 0
  int64_t Start = 1672531200;    // Wanduhrsekunden der ersten Buchung (2023-01-01)
  int64_t SpanneTage = 730;      // Zeitraum der Buchungen
  int64_t Saat = 1;              // gleiche Saat, gleicher Bestand
  bool EigeneGruppe = false;     // Partnergruppe mit dem Namen der eigenen Firma
};

// SQL, das einen leeren Kernschema-Bestand mit dem gegebenen Umfang füllt. Deterministisch.
// Wirft std::invalid_argument bei einem Umfang außerhalb der Grenzen.
std::string TestdatenSql(const Umfang& u);

// Resident memory of this process in bytes, now and at its peak (from /proc/self/status);
// for benchmarks that report memory.
struct Speicherstand {
  long jetzt = 0, spitze = 0;
};
Speicherstand SpeicherJetzt();
// Returns free heap to the system and resets the peak to the current level; returns that level.
long SpitzeZuruecksetzen();

}  // namespace vtro::testdaten
