// The help text: one fixed text with the running system's words, printed unchanged.
#include "cmd/befehl.h"

#include <string>

#include "plattform/woerter.h"

namespace vtro::cmd {

// Returns a view into a string that is built on the first call and kept for the rest of the
// process. Callers may hold the view without copying it, but code that runs during static
// destruction must not rely on it. Every call after the first returns the same text and does no
// further work.
std::string_view Hilfetext() {
  // A raw literal, so quotation marks, line breaks and the backslashes in paths such as
  // certs\client.crt stand as they are printed; adding escapes would put them into the output. The
  // text starts right after the opening parenthesis, which avoids an empty first line, and its
  // last line break ends the output cleanly. A closing parenthesis directly followed by a
  // quotation mark would end the literal early. Ranges and defaults, such as 30 to 60 with 45, are
  // plain words here and must be changed by hand together with the code that applies them.
  static constexpr std::string_view vorlage = R"(vtro-connector — On-Premises-Connector für Veltrano Orvena

Aufruf:
  vtro-connector einrichten [--cloud-url ADRESSE]
      Geführte Ersteinrichtung als Dialog in der Konsole (die Antworten auch über
      eine Pipe). Braucht Administratorrechte und
      einmalig die Zugangsdaten eines PostgreSQL-Administrators; diese werden nicht
      gespeichert. Ein Aufruf ohne Befehl tut dasselbe, solange keine Konfiguration
      existiert.
  vtro-connector run [--vordergrund]
      Dauerbetrieb: lädt die Salden hoch und holt die Antworten der Tauschpartner ab.
      Erkennt selbst, ob er unter @VERWALTER@ läuft;
      --vordergrund erzwingt den Betrieb im Vordergrund.
  vtro-connector dienst [einrichten|entfernen|starten|anhalten|zustand]
      Steuert @DIENST@. "dienst einrichten" trägt den Dienst ein, startet ihn
      aber nicht: ohne Zertifikat schriebe er nur Fehlerzeilen.
  vtro-connector selftest [--mit-upload]
      Prüft Dateirechte, Kunden-Datenbank, Versionstor und die mTLS-Verbindung zur Cloud.
      Lädt keine Salden hoch, außer mit --mit-upload. Der Verbindungsnachweis holt
      anstehende Bestätigungen in die Staging-Tabellen, wie es run täte. Läuft der Dienst,
      liest selftest stattdessen dessen Protokoll; --mit-upload schlägt dann fehl.
  vtro-connector aktualisieren [--auch-aelter] [--ohne-dienst]
      Ersetzt das installierte Programm durch das laufende, weist den neuen Start an der
      Protokollzeile nach (nicht am Dienstzustand) und stellt bei einem Fehlschlag das
      alte Programm wieder her. Wird aus der neuen Programmdatei aufgerufen.
  vtro-connector deinstallieren
      Hält den Dienst an und entfernt ihn, gibt auf Wunsch die Datenbank mit dem
      PostgreSQL-Administrator für eine neue Einrichtung frei und löscht den Ordner
      %ProgramData%\VtroConnector. Was der Connector in die Datenbank geschrieben hat,
      bleibt; in der Cloud ändert sich nichts. Fragt vor jedem Schritt und läuft nur aus
      dem Deinstallationsskript im entpackten Ordner des aktuellen Downloads.
  vtro-connector diagnose [--aus DATEI] [--zeilen N]
      Sammelt Version, Konfiguration mit Herkunft, Dateirechte, Dienstzustand,
      Kunden-Datenbank, Erreichbarkeit der Cloud und die letzten N Protokollzeilen
      (Vorgabe 50). Ändert und überträgt nichts; Kennwörter sind entfernt, der Bericht
      darf weitergegeben werden.
  vtro-connector status [--json]
      Zeigt, was der Connector tut: Versions-Gate, wartende Uploads mit Hindernis und
      nächstem Versuch, letzte Zustellungen, Abruf der Bestätigungen, Abweichung der Uhr
      und Ablauf des Client-Zertifikats. Läuft der Dienst, liest status dessen Statusdatei,
      sonst die Zustandsdatei (ohne sie zu ändern). --json gibt das Dokument als JSON aus.
      Endet mit 1, wenn das Gate geschlossen ist, ein Upload mit Hindernis wartet, das
      Zertifikat in höchstens 7 Tagen abläuft oder die Uhr mehr als 5 Minuten abweicht.
  vtro-connector version
      Zeigt die Version des Connectors und des vtro_ext-Schemas.
  vtro-connector csr [--out DATEI] [--ueberschreiben]
      Erzeugt das Schlüsselpaar lokal und gibt den Zertifikatsantrag für den Betreiber
      aus; der private Schlüssel bleibt auf diesem Rechner. --out - schreibt den Antrag
      auf die Standardausgabe.
  vtro-connector zertifikat-einlegen [--cert DATEI] [--ca DATEI] [--ueberschreiben]
      Prüft das vom Betreiber ausgestellte Zertifikat und legt es ab.
  vtro-connector rechte [--nur-pruefen]
      Setzt die Rechte auf allen Dateien, die der Connector anlegt, und prüft sie danach;
      braucht weder Datenbank noch Cloud. --nur-pruefen prüft nur.

Konfiguration — Umgebungsvariable, sonst Datei, sonst Vorgabe:
  Die Datei connector.conf unter %ProgramData%\VtroConnector\ kennt dieselben Namen wie
  die Umgebungsvariablen, eine Angabe NAME=WERT je Zeile. Eine gesetzte
  Umgebungsvariable gewinnt immer.

  VTRO_DB_DSN            DSN der Kunden-Postgres für die Rolle vtro_connector
                         (URL- oder Schlüssel=Wert-Form); Pflicht
  VTRO_CLOUD_URL         Basisadresse der Cloud (https://…); Pflicht
  VTRO_POLL_INTERVAL_S   Takt des Upload-Zyklus in Sekunden, 30 bis 60; Vorgabe 45
  VTRO_COMMAND_WAIT_S    Wartezeit beim Abholen der Antworten in Sekunden, 0 bis 25;
                         Vorgabe 25
  VTRO_STATE_FILE        Zustandsdatei; Vorgabe %ProgramData%\VtroConnector\state.db
  VTRO_LOG_LEVEL         Protokollstufe debug, info, warn oder error; Vorgabe info
  VTRO_DEV_MODE          1/ja/yes/true erlaubt Plain-HTTP zur Cloud (nur Teststand) und
                         überspringt die Schlüsselabsicherung beim Start; Vorgabe aus
  VTRO_CERT_DATEI        Client-Zertifikat; Vorgabe certs\client.crt, falls vorhanden
  VTRO_KEY_DATEI         privater Schlüssel; Vorgabe certs\client.key, falls vorhanden
  VTRO_CA_DATEI          CA-Kette der Cloud; Vorgabe certs\ca.crt, falls vorhanden,
                         sonst das eingebaute CA-Zertifikat des Betreibers
  VTRO_LOG_DATEI         Protokolldatei; Vorgabe
                         %ProgramData%\VtroConnector\logs\connector.log
  VTRO_LOG_MAX_MB        Protokoll ab dieser Größe in MiB wechseln; Vorgabe 10
  VTRO_LOG_DATEIEN       Zahl der aufbewahrten alten Protokolldateien; Vorgabe 7
)";
  // The language runs this initialiser once, even when several threads make the first call
  // together; the others wait until it is done. If it throws, for example for lack of memory, the
  // string counts as not initialised and the next call tries again.
  static const std::string text = [] {
    // The template is constant, and a replacement may be longer or shorter than its marker, so the
    // work is done on an owned copy.
    std::string t(vorlage);
    // Captures the copy by reference, so successive replacements add up in the same string.
    const auto ersetze = [&t](std::string_view platz, std::string_view wort) {
      // Only the first occurrence is replaced: a marker used twice in the template would stay
      // visible the second time. A marker that is not found changes nothing and raises no error,
      // so template and calls must spell it identically. Lines are not wrapped again, so a long
      // word simply lengthens its line.
      if (const auto i = t.find(platz); i != std::string::npos) t.replace(i, platz.size(), wort);
    };
    ersetze("@VERWALTER@", plattform::Woerter().Dienstverwalter);
    // The marker is the direct object of "Steuert", so the word has to come in the accusative,
    // together with any article it needs.
    ersetze("@DIENST@", plattform::Woerter().DienstAkkusativ);
    return t;
  }();
  // The view does not own the characters; the string is const because a later change could leave
  // views already handed out dangling.
  return text;
}

}  // namespace vtro::cmd
