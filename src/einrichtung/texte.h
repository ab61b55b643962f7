// The texts the setup shows, for the console dialogue and for the window alike. Each builder
// takes the line end: "\n" at the console, "\r\n" in the window's multi-line fields.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "einrichtung/befund.h"
#include "einrichtung/lauf.h"
#include "einrichtung/marke.h"
#include "einrichtung/seite.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

// The width remedies are wrapped to.
inline constexpr std::size_t RemedyBreite = 78;

// One report line of a run: "[n/m] s text" with the sign "+", "!" or "x".
std::string zeileText(const Meldung& m, std::string_view zeilenende);

// The findings, each as "s  Titel: Text", its remedy wrapped to 78 bytes and indented by six
// blanks, then an empty line.
std::string befundeText(const Befunde& befunde, std::string_view zeilenende);

// Splits the text at white space and fills lines greedily up to `breite` bytes; a longer word
// stands alone on its line. An empty text gives no lines.
std::vector<std::string> umbrechen(std::string_view text, std::size_t breite);

// The text with every "\n" replaced by the line end (error texts carry "\n").
std::string zeilenenden(std::string_view text, std::string_view zeilenende);

// The closing block of a failed run: the error, and whether something was already done.
std::string abbruchTextBauen(const basis::Error& fehler, std::string_view zeilenende);

// The answers of the database part, for the result field of the connection.
std::string verbindungFehlerText(const basis::Error& fehler, std::string_view zeilenende);
std::string listeFehlerText(const basis::Error& fehler, std::string_view zeilenende);
std::string keineDatenbankText(std::string_view zeilenende);
std::string verbundenText(std::size_t anzahl);
std::string datenbankFehlerText(const basis::Error& fehler, std::string_view zeilenende);

// The first entry of the role list: the application logs in as the superuser.
inline constexpr std::string_view RolleSuperuser = "postgres  (Superuser — dann ist nichts zuzuweisen)";
// A partner as the own-company list shows it: "key — short name (name)".
std::string partnerText(const db::Partner& p);
// The line under the own-company choice: its reply address, or the warning without one.
std::string eigenfirmaInfo(const db::Partner& p);

// The summary before the run; notes an earlier unfinished run when the mark records a step.
std::string zusammenfassungText(const Vorhaben& plan, const Marke& marke, std::string_view zeilenende);

// Key fingerprint, request and next steps after the run. `antragZeilen` are the lines about
// the request (empty: no request known), already ended.
std::string abdruckTextBauen(std::string_view abdruck, std::string_view antragZeilen, std::string_view zeilenende);

// The closing text of the setup, for a running service or one not started yet.
std::string fertigTextBauen(bool laeuft, std::string_view zeilenende);
// The same for an installation without a registered service (`dienstDa` false): it says that
// the connector does not start by itself and how to register the service.
std::string fertigTextBauen(bool laeuft, bool dienstDa, std::string_view zeilenende);

// --- The words of the wizard and the console dialogue ---
//
// Fixed words: labels, buttons, titles and short messages. Texts of several lines take the line
// end where they go into a multi-line field or to the console; a text for a label or a message
// box keeps "\n". Where the window and the console say a thing differently (a box has a title
// and a body, the console one line), both forms stand here side by side.
namespace wort {

inline constexpr std::string_view ProgrammName = "Veltrano Orvena";
inline constexpr std::string_view Weiter = "Weiter";
inline constexpr std::string_view Zurueck = "Zurück";
inline constexpr std::string_view Schliessen = "Schliessen";
inline constexpr std::string_view Spaeter = "Später";
inline constexpr std::string_view Platzhalter = "…";

// Page "Voraussetzungen".
inline constexpr std::string_view VoraussetzungenEinleitung =
    "Geprüft wird, was ohne Zugangsdaten feststellbar ist.\n"
    "Rote Punkte müssen behoben werden, bevor es weitergeht.";

// Page "Zugang": the entries and their defaults.
inline constexpr std::string_view FeldServer = "Server";
inline constexpr std::string_view FeldPort = "Port";
inline constexpr std::string_view FeldBenutzer = "Administrator-Benutzer";
inline constexpr std::string_view FeldKennwort = "Kennwort";
inline constexpr std::string_view VorgabeServer = "localhost";
inline constexpr std::string_view VorgabePort = "5432";
inline constexpr std::string_view VorgabeBenutzer = "postgres";
inline constexpr std::string_view KnopfVerbinden = "Verbinden und prüfen";
inline constexpr std::string_view DatenbankWahl = "Datenbank des Veltranos";
inline constexpr std::string_view NochNichtsGewaehlt = "Noch nichts gewählt";
inline constexpr std::string_view ErstVerbinden = "Bitte zuerst verbinden und die Datenbank des Veltranos wählen.";
inline constexpr std::string_view DatenbankWaehlen = "Bitte die Datenbank des Veltranos wählen.";

// Page "Rolle und Eigenfirma".
inline constexpr std::string_view RolleFrage = "Womit meldet sich das Veltrano an?";
inline constexpr std::string_view RolleEigentuemerin = "  (Eigentümerin der Kerntabellen — vermutlich die richtige)";
inline constexpr std::string_view RolleFehlt = "Rolle fehlt";
inline constexpr std::string_view RolleFehltText = "Bitte wählen Sie, womit sich das Veltrano anmeldet.";
inline constexpr std::string_view EigenfirmaFehlt = "Eigenfirma fehlt";
// The box breaks the lines; the console says it in one line.
inline constexpr std::string_view EigenfirmaFehltBox =
    "Bitte wählen Sie, welcher Tauschpartner Ihr eigenes Unternehmen ist.\n\nOhne diese Angabe lässt sich "
    "nicht bestimmen, aus wessen Sicht die\nSalden gelten.";
inline constexpr std::string_view EigenfirmaFehltZeile =
    "Bitte wählen Sie, welcher Tauschpartner Ihr eigenes Unternehmen ist. Ohne diese Angabe lässt sich nicht "
    "bestimmen, aus wessen Sicht die Salden gelten.";

// Page "Zusammenfassung".
inline constexpr std::string_view NochNichtsVeraendert =
    "Bis hierher wurde nichts verändert. Im nächsten Schritt wird der Connector eingerichtet.";
inline constexpr std::string_view KnopfEinrichten = "Jetzt einrichten";

// Page "Lauf".
inline constexpr std::string_view SchritteFormat = "%v von %m Schritten";
inline constexpr std::string_view LaufFensterOffen = "Die Einrichtung läuft — bitte das Fenster offen lassen.";
inline constexpr std::string_view LaufNichtUnterbrechen = "Die Einrichtung läuft — bitte nicht unterbrechen.";
inline constexpr std::string_view AngehaltenFenster = "auf Wunsch angehalten (Fenster geschlossen)";
inline constexpr std::string_view AngehaltenStrgC = "auf Wunsch angehalten (Strg+C)";
inline constexpr std::string_view TitelAngehalten = "Einrichtung angehalten";
inline constexpr std::string_view TitelAbgebrochen = "Einrichtung abgebrochen";
inline constexpr std::string_view TitelAbgeschlossen = "Einrichtung abgeschlossen";
inline constexpr std::string_view LaufAngehalten = "Die Einrichtung wurde angehalten — nichts verändert.";
inline constexpr std::string_view LaufAbgebrochen = "Die Einrichtung wurde abgebrochen.";
inline constexpr std::string_view NurNochZertifikat = "Fertig — es fehlt nur noch das Zertifikat.";

// The request and the certificate.
inline constexpr std::string_view KnopfAntragSpeichern = "Antrag speichern unter…";
inline constexpr std::string_view KnopfZertifikat = "Zertifikat einlegen…";
inline constexpr std::string_view NochKeinAntrag = "Noch kein Antrag";
inline constexpr std::string_view NochKeinAntragText =
    "Es liegt kein Zertifikatsantrag vor. Das ist der Fall, wenn die\n"
    "Einrichtung noch nicht bis zum Ende gelaufen ist.";
inline constexpr std::string_view AntragWirdGelesen = "Der Antrag wird gelesen …";
inline constexpr std::string_view AntragNichtLesbar = "Antrag nicht lesbar";
inline constexpr std::string_view AntragSpeichernTitel = "Antrag speichern";
inline constexpr std::string_view AntragFilter = "Zertifikatsantrag (*.csr);;Alle Dateien (*)";
inline constexpr std::string_view AntragWirdGespeichert = "Der Antrag wird gespeichert …";
inline constexpr std::string_view AntragNichtSpeicherbar = "Antrag nicht speicherbar";
inline constexpr std::string_view AntragGespeichert = "Antrag gespeichert";
inline constexpr std::string_view NichtMoeglich = "Nicht möglich";
inline constexpr std::string_view EinlegenNichtEingebaut = "In dieser Fassung ist das Einlegen nicht eingebaut.";
inline constexpr std::string_view ZertifikatWaehlen = "Zertifikat wählen";
inline constexpr std::string_view ZertifikatFilter = "Zertifikate (*.crt *.pem);;Alle Dateien (*)";
inline constexpr std::string_view ZertifikatWirdEingelegt = "Das Zertifikat wird geprüft und eingelegt …";
inline constexpr std::string_view ZertifikatAbgelehnt = "Das Zertifikat wurde nicht angenommen";
inline constexpr std::string_view DienstStartenTitel = "Dienst starten?";
inline constexpr std::string_view DienstStartenFrage =
    "Die Einrichtung ist abgeschlossen. Soll der Connector jetzt starten?";
inline constexpr std::string_view DienstWirdGestartet = "Der Dienst wird gestartet …";
inline constexpr std::string_view DienstStartetNicht = "Der Dienst liess sich nicht starten";

// Page "Installation": the state and the hardening repair.
inline constexpr std::string_view ReparaturHinweis =
    "Zum Prüfen und Erneuern werden einmalig die Administrator-\nZugangsdaten der PostgreSQL gebraucht. Sie werden "
    "nicht gespeichert.";
inline constexpr std::string_view FeldBenutzerKurz = "Benutzer";
inline constexpr std::string_view KnopfReparieren = "Härtung prüfen und erneuern";
inline constexpr std::string_view ReparaturLaeuft =
    "Die Verbindung zur Datenbank wird aufgebaut, die Härtung geprüft und bei Bedarf erneuert …";
inline constexpr std::string_view DatenbankUnbekannt = "Datenbank unbekannt";
inline constexpr std::string_view DatenbankUnbekanntText =
    "In der Marke dieser Installation steht kein Datenbankname.\n\nDas ist bei Installationen aus einer früheren "
    "Fassung so. Bitte\nmelden Sie sich bei uns — wir gehen es gemeinsam durch.";

// Closing the window and the unexpected.
inline constexpr std::string_view AnhaltenTitel = "Einrichtung anhalten?";
inline constexpr std::string_view AnhaltenFrage =
    "Die Einrichtung läuft noch.\n\nSoll sie nach dem Schritt, an dem sie gerade arbeitet, "
    "anhalten? Das Fenster schliesst sich danach. Ein neuer Start setzt an dieser Stelle fort.";
inline constexpr std::string_view HaeltNachSchrittAn = "Die Einrichtung hält nach dem laufenden Schritt an …";
inline constexpr std::string_view UnbekannteAusnahme = "unbekannte Ausnahme";
inline constexpr std::string_view PanikTitel = "Veltrano Orvena — unerwarteter Fehler";

// How to start the wizard as root on a Linux desktop; part of the error without a display.
inline constexpr std::string_view StartAnleitung =
    "Den Assistenten als root in der grafischen Sitzung starten: im Terminal des Desktops "
    "„xhost +SI:localuser:root“ und dann „sudo -E vtro-connector einrichten“. Ohne grafische "
    "Oberfläche führt „vtro-connector einrichten“ an der Konsole durch die Einrichtung.";

// The console dialogue.
inline constexpr std::string_view Nummer = "Nummer: ";
inline constexpr std::string_view JaOderNein = "Bitte „ja“ oder „nein“ eingeben.";
// The answers a yes-or-no question takes, in any case.
inline constexpr std::string_view Ja = "ja";
inline constexpr std::string_view JaKurz = "j";
inline constexpr std::string_view Nein = "nein";
inline constexpr std::string_view NeinKurz = "n";
inline constexpr std::string_view NichtsVeraendert = " — es wurde nichts verändert";
inline constexpr std::string_view BrauchtAdministrator =
    "die Einrichtung braucht Administratorrechte (unter Linux: als root, etwa mit sudo) — es wurde nichts "
    "verändert";
inline constexpr std::string_view ZugangNochmal = "Bitte die Zugangsdaten noch einmal eingeben.";
inline constexpr std::string_view VerbindungNochmal = "Verbindung gescheitert — Zugangsdaten noch einmal";
inline constexpr std::string_view JetztEinrichtenFrage = "Jetzt einrichten? Zum Start „ja“ eingeben: ";
inline constexpr std::string_view NichtGestartet = "die Einrichtung wurde nicht gestartet — es wurde nichts verändert";
inline constexpr std::string_view PruefungBlockiert =
    "die Prüfung hat Fehler gefunden (mit „x“ markiert) — es wurde nichts verändert";
inline constexpr std::string_view NichtErreichbar = "die Datenbank ist so nicht erreichbar — es wurde nichts verändert";
inline constexpr std::string_view KeineDatenbankFehler = "auf diesem Server liegt keine Datenbank ausser den Vorlagen";
inline constexpr std::string_view SobaldZertifikatDa =
    "Sobald client.crt da ist: „vtro-connector einrichten“ erneut starten und den Pfad der Datei angeben.";
inline constexpr std::string_view NurNochZertifikatAbgeschlossen =
    "Die Einrichtung ist abgeschlossen; es fehlt nur noch das Zertifikat.";
inline constexpr std::string_view ZertifikatPfadFrage = "Pfad der Datei client.crt (leer: später): ";
inline constexpr std::string_view SpaeterErneutStarten =
    "Später: „vtro-connector einrichten“ erneut starten, sobald client.crt da ist.";
inline constexpr std::string_view JaNein = " (ja/nein): ";

}  // namespace wort

// The title of a page.
std::string_view seitenTitel(Seite s);
// The window's title and the console's first line.
std::string kopfText(std::string_view fassung);
// The two-line note before the credentials: they are used once and not stored.
std::string zugangHinweis(std::string_view zeilenende);
// The note before the role: PUBLIC loses its rights, the application's role keeps them.
std::string rolleHinweis(std::string_view zeilenende);
// The question for the own company.
std::string eigenfirmaFrage(std::string_view zeilenende);
// Page "Zugang" while an action runs.
std::string verbindungLaeuftText(std::string_view host, std::string_view port);
std::string pruefungLaeuftText(std::string_view datenbank);
// An entry of the role list: the role that owns the core tables carries a mark.
std::string rolleAnzeige(std::string_view rolle, std::string_view eigentuemer);

// The findings of page "Voraussetzungen": administrator rights, the installation's stage, its
// hint, and the network check (`netz`: its finding, or none while it runs).
Befunde voraussetzungenBefunde(bool erhoeht, const Lage& lage, const std::optional<Befund>& netz,
                               std::string_view cloudUrl);
// The finding of the network check of the cloud address: only a hint when the cloud is not
// reachable (the service retries later).
Befund netzBefund(std::string_view adresse, bool anerkannt, std::string_view text);

// The lines about the request for the certificate page. `kopie`: the copy on the desktop (its
// path, empty when there is none, or why it failed); none at the console.
std::string antragZeilen(std::string_view csrPfad, const basis::Ergebnis<std::string>* kopie,
                         std::string_view zeilenende);
// The request could not be read: for a field (a blank line, the error) or for a console line.
std::string antragUnlesbarFeld(const basis::Error& fehler, std::string_view zeilenende);
std::string antragUnlesbarZeile(const basis::Error& fehler);
// The request is saved: where, and where to send it.
std::string antragGespeichertText(std::string_view ziel);
// The certificate is in place: in the field after a blank line, at the console as a line.
std::string zertifikatEingelegtFeld(std::string_view pfad, std::string_view zeilenende);
std::string zertifikatEingelegtZeile(std::string_view pfad);
// The body of the box of an unexpected error in the window, and the error it becomes.
std::string panikText(std::string_view wert);
std::string panikFehler(std::string_view wert);
// The window cannot start: no display, or Qt's own reason.
std::string ohneOberflaecheText();
std::string initAppZeile(std::string_view grund);
std::string oberflaecheNichtErreichbar(std::string_view warnung);
// The console's prompts: "Name [Vorgabe]: " for an entry with a default, "Name: " for one
// without; one entry of a numbered list ("  12  Eintrag").
std::string feldFrage(std::string_view name, std::string_view vorgabe);
std::string feldFrage(std::string_view name);
std::string listenZeile(std::size_t nummer, std::string_view eintrag, std::string_view zeilenende);
// A console line with the sign of an error ("x  …") or of a hint ("!  …").
std::string fehlerZeile(std::string_view text);
std::string hinweisZeile(std::string_view text);
// The console's answers.
std::string nichtInListeText(std::string_view antwort, std::size_t anzahl);
std::string eingabeBeendetText(bool geschrieben);
std::string strgCText(bool geschrieben);
std::string nichtsVeraendertText(std::string_view grund);
std::string abgelehntText(std::string_view titel, std::string_view grund);
std::string eingerichtetText(std::string_view certDatei, std::string_view keinDienst, std::string_view zeilenende);

}  // namespace vtro::einrichtung
