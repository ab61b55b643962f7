// The system's words on Linux: root in place of SYSTEM and the Administrators, systemd in place
// of the service control manager, the program's own commands in place of PowerShell's.
#include "plattform/woerter.h"

namespace vtro::plattform {

const Systemwoerter& Woerter() {
  static constexpr Systemwoerter w{
      .Regel = "nur root und der Eigentümer",
      .RegelDativ = "root und ihrem Eigentümer",
      .Konto = "root",
      .Verwalter = "root",
      .Schreiber = "Eigentümer und root",
      .DeinstallierenOhneRechte =
          "deinstallieren braucht root-Rechte. Bitte starten Sie\nDeinstallieren.cmd; es fragt über sudo nach Ihrem "
          "Kennwort.\nEs wurde nichts geändert.",
      .DienstAnhalten = "vtro-connector dienst anhalten",
      .DienstStarten = "vtro-connector dienst starten",
      .Dienst = "der Dienst vtro-connector",
      .Dienstverwalter = "systemd",
      .DienstAkkusativ = "den Dienst vtro-connector (systemd)",
      .Zeitdienst = "NTP-Dienst, etwa systemd-timesyncd oder chrony",
      .DienstNochmalHinweis =
          "  Datenbank und Ordner bleiben unverändert. So geht es weiter: Starten Sie\n  Deinstallieren.cmd noch "
          "einmal. Hilft das nicht, starten Sie den Rechner\n  neu, und danach starten Sie Deinstallieren.cmd noch "
          "einmal.\n",
  };
  return w;
}

}  // namespace vtro::plattform
