// The system's words on Windows: the product's own words for its Windows users.
#include "plattform/woerter.h"

namespace vtro::plattform {

// The table is a static constant whose views point to string literals, so the returned reference
// and its texts stay valid for the whole run.
const Systemwoerter& Woerter() {
  // Designated initialisers must keep the field order of Systemwoerter; a field left out compiles
  // and becomes an empty view. Adjacent literals are joined without a separator, so the blank at
  // the end of a piece, as after "bestätigen", belongs to the text.
  static constexpr Systemwoerter w{
      .Regel = "nur SYSTEM, Administratoren und der Eigentuemer",
      .RegelDativ = "SYSTEM, den Administratoren und ihrem Eigentuemer",
      .Konto = "LocalSystem",
      .Verwalter = "die Gruppe Administratoren",
      .Schreiber = "Eigentümer und Administratoren",
      .DeinstallierenOhneRechte =
          "deinstallieren braucht Windows-Administratorrechte. Bitte starten\nSie Deinstallieren.cmd und bestätigen "
          "Sie die Rückfrage von Windows mit\n„Ja“. Es wurde nichts geändert.",
      .DienstAnhalten = "Stop-Service vtro-connector",
      .DienstStarten = "Start-Service vtro-connector",
      .Dienst = "der Windows-Dienst",
      .Dienstverwalter = "dem Windows-Dienststeuerungs-Manager",
      .DienstAkkusativ = "den Windows-Dienst",
      .Zeitdienst = "NTP-Dienst bzw. Windows-Zeitdienst",
      .DienstNochmalHinweis =
          "  Datenbank und Ordner bleiben unverändert. So geht es weiter: Schließen Sie\n  das Fenster „Dienste“, "
          "falls es offen ist, und starten Sie\n  Deinstallieren.cmd noch einmal. Hilft das nicht, starten Sie den "
          "Rechner\n  neu, und danach starten Sie Deinstallieren.cmd noch einmal.\n",
  };
  return w;
}

}  // namespace vtro::plattform
