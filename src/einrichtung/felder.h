// The fields of the setup's pages and what every face does with them: the part of a view that
// the wizard's flow (ablauf.h) and the state page's flow (zustand.h) share.
#pragma once

#include <string>
#include <string_view>

namespace vtro::einrichtung {

// The elements of the pages that the flow fills, enables or reads.
enum class Element {
  Kopfzeile,          // the title above the pages (label)
  Zurueck,            // the bar's "Zurück"
  Weiter,             // the bar's "Weiter"
  RechnerListe,       // page Voraussetzungen: the findings (multi-line field)
  Host,               // page Zugang: entries
  Port,
  Benutzer,
  Kennwort,
  Verbinden,          // page Zugang: "Verbinden und prüfen"
  DatenbankWahl,      // page Zugang: the list of databases
  DatenbankMeldung,   // page Zugang: the connection's answer (multi-line field)
  RolleWahl,          // page RolleUndEigenfirma: the list of roles
  EigenfirmaWahl,     // page RolleUndEigenfirma: the list of partners
  EigenfirmaInfo,     // page RolleUndEigenfirma: the line under it (label)
  Zusammenfassung,    // page Zusammenfassung (multi-line field)
  Einrichten,         // page Zusammenfassung: "Jetzt einrichten"
  BalkenText,         // page Lauf: the line above the progress (label)
  Bericht,            // page Lauf: the run's lines (multi-line field)
  AntragLauf,         // page Lauf: "Antrag speichern unter…"
  AntragStatusLauf,   // page Lauf: the file work's line (label)
  WeiterLauf,         // page Lauf: "Weiter" (or "Schliessen" after a failed run)
  Abdruck,            // page Zertifikat: fingerprint and next steps (multi-line field)
  ZertStatus,         // page Zertifikat: the file work's line (label)
  AntragZertifikat,   // page Zertifikat: "Antrag speichern unter…"
  Zertifikat,         // page Zertifikat: "Zertifikat einlegen…"
  Spaeter,            // page Zertifikat: "Später"
  FertigText,         // page Fertig (multi-line field)
  ZustandText,        // page Installation: the state, then the repair's outcome (multi-line field)
  ReparaturHost,      // page Installation: the repair's entries
  ReparaturPort,
  ReparaturBenutzer,
  ReparaturKennwort,
  Reparieren,         // page Installation: "Härtung prüfen und erneuern"
  ZustandSchliessen,  // page Installation: "Schliessen"
  ReparaturLaeuft,    // page Installation: the line while the repair runs (label)
};

enum class Box { Warnung, Information, Kritisch };

// Calls on the view's thread. Texts of multi-line fields come with the line end the face gave
// the flow; every text a face shows passes the redaction of secrets.
class Felder {
 public:
  virtual ~Felder() = default;
  virtual void TextSetzen(Element e, std::string_view text) = 0;
  virtual void Freigeben(Element e, bool frei) = 0;
  virtual void Sichtbar(Element e, bool sichtbar) = 0;
  // The text of an entry.
  virtual std::string Eingabe(Element e) = 0;
  // A message box; returns when the user closed it.
  virtual void Melden(Box art, std::string_view titel, std::string_view text) = 0;
};

}  // namespace vtro::einrichtung
