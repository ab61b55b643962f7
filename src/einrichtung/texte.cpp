/*
 * Turns the state, findings and errors of the setup into the German texts that the window and the
 * console show. Nothing is shared between calls: a function takes its values as arguments and
 * returns a new text, a view of a fixed literal, or findings. Three small helpers carry the
 * layout: one picks the sign for a weight, one wraps remedies, one swaps line ends. Findings are
 * built first as data and only then laid out as text, while the lines about the certificate
 * request are built separately and handed in to the text after the run. Connection errors are
 * first matched against known reasons and shown in their raw wording only when none fits.
 */
#include "einrichtung/texte.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "basis/text.h"
#include "db/einrichter.h"
#include "deployment/betreiber.h"
#include "einrichtung/sperre.h"

namespace vtro::einrichtung {

namespace {

// GewichtOK has no case of its own: it takes "+" through the default, as would a weight added
// later, so a new one needs a case here to look different.
std::string_view zeichen(Gewicht g) {
  switch (g) {
    case GewichtHinweis:
      return "!";
    case GewichtFehler:
      return "x";
    default:
      return "+";
  }
}

// Compares against the ASCII blanks directly, so the result depends neither on the locale nor on
// the sign of char. Bytes of a multi-byte UTF-8 character never match, so umbrechen cannot cut
// through an umlaut; a no-break space counts as part of a word.
bool istLeer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Expects bare "\n" in the input. Only that byte is replaced, so a "\r" already in front of it is
// kept and would stand before the new line end.
std::string zeilenenden(std::string_view text, std::string_view zeilenende) {
  std::string r;
  // Enough for a one-byte line end; with "\r\n" the string grows by one byte per line beyond this.
  r.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      r += zeilenende;
    else
      r += c;
  }
  return r;
}

// For example, step 3 of 8 with GewichtFehler gives "[3/8] x " followed by the message and the
// line end.
std::string zeileText(const Meldung& m, std::string_view zeilenende) {
  return fmt::format("[{}/{}] {} {}{}", m.Nummer, m.Von, zeichen(m.Gewicht), m.Text, zeilenende);
}

// With a width of 10, "Bitte Server und Port" gives "Bitte", "Server und" and "Port": 5+1+6 is too
// long, 6+1+3 just fits, 10+1+4 does not. The width counts bytes, so an umlaut takes two and such
// lines look shorter. Runs of blanks and line breaks in the input collapse, because only the words
// are carried over.
std::vector<std::string> umbrechen(std::string_view text, std::size_t breite) {
  std::vector<std::string> zeilen;
  std::string zeile;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && istLeer(text[i])) ++i;
    const std::size_t anfang = i;
    while (i < text.size() && !istLeer(text[i])) ++i;
    // No word was found, so only trailing blanks were left. Without this exit the empty word would
    // be joined on and leave a blank at the end of the last line.
    if (anfang == i) break;
    const std::string_view wort = text.substr(anfang, i - anfang);
    // The width is checked only when a word is joined to a line that already has one. A first word
    // is taken at any length, which is how an overlong word gets a line to itself.
    if (zeile.empty()) {
      zeile = wort;
    } else if (zeile.size() + 1 + wort.size() <= breite) {
      zeile += ' ';
      zeile += wort;
    } else {
      // The moved-from string is assigned anew on the next line, so its unspecified content is
      // never read.
      zeilen.push_back(std::move(zeile));
      zeile = wort;
    }
  }
  // The loop stores a line only when the next word does not fit, so the last one is still pending
  // here. It is empty only when the text had no words.
  if (!zeile.empty()) zeilen.push_back(std::move(zeile));
  return zeilen;
}

// An empty remedy yields no lines from umbrechen, so such a finding is just its title line and the
// blank line. The indent comes on top of the wrap width: a full remedy line has 6 + 78 = 84 bytes.
std::string befundeText(const Befunde& befunde, std::string_view zeilenende) {
  std::string r;
  for (const auto& b : befunde) {
    r += fmt::format("{}  {}: {}{}", zeichen(b.Gewicht), b.Titel, b.Text, zeilenende);
    for (const auto& z : umbrechen(b.Abhilfe, RemedyBreite)) r += fmt::format("      {}{}", z, zeilenende);
    r += zeilenende;
  }
  return r;
}

std::string abbruchTextBauen(const basis::Error& fehler, std::string_view zeilenende) {
  // The leading line end puts the dashes on a line of their own even if the output so far stopped
  // in mid-line.
  const std::string trenner = fmt::format("{0}{1}{0}", zeilenende, std::string(60, '-'));
  // Converted before it is inserted, so line breaks inside the error match those of the
  // surrounding block.
  const std::string text = zeilenenden(fehler.Text(), zeilenende);
  // The two endings promise different things: a stop before any write says that nothing changed,
  // any other error says that the work so far is kept and a new start resumes. Which one appears
  // rests on Angehalten alone, so an error raised after a write must not be reported as such a
  // stop.
  if (Angehalten(fehler))
    return fmt::format(
        "{0}Angehalten, bevor etwas geschrieben wurde:{1}{1}{2}{1}{1}Es wurde nichts verändert — weder in der "
        "Datenbank noch{1}auf diesem Rechner.{1}",
        trenner, zeilenende, text);
  return fmt::format(
      "{0}Abgebrochen: {2}{1}{1}Was bis hierher getan wurde, ist festgehalten. Ein erneuter Start{1}setzt an "
      "dieser Stelle fort und wiederholt nichts.{1}",
      trenner, zeilenende, text);
}

namespace {

// What the operator can do about a connection refused for a known reason.
std::string_view abhilfe(db::Verbindungsgrund g) {
  // Sonstiges does not get here, because eingeordnet turns it away first. A reason without a case
  // returns an empty text, which wraps to no lines, so the message then shows the reason and the
  // server's words without advice.
  switch (g) {
    case db::Verbindungsgrund::AnmeldungAbgelehnt:
      return "Der Server hat die Anmeldung abgelehnt. Bitte Benutzer und Kennwort des PostgreSQL-Administrators "
             "prüfen.";
    case db::Verbindungsgrund::RechnerUnbekannt:
      return "Diesen Servernamen kennt dieser Rechner nicht. Bitte die Angabe „Server“ prüfen.";
    case db::Verbindungsgrund::NichtErreichbar:
      return "Unter diesem Server und Port nimmt keine PostgreSQL Verbindungen an. Bitte Server und Port prüfen und "
             "ob die PostgreSQL läuft.";
    case db::Verbindungsgrund::KeineAntwort:
      return "Der Server hat nicht rechtzeitig geantwortet (Zeitlimit überschritten). Bitte Server und Port "
             "prüfen; auch eine Firewall kann die Verbindung verschlucken.";
    case db::Verbindungsgrund::DatenbankFehlt:
      return "Diese Datenbank gibt es auf dem Server nicht. Bitte die Auswahl prüfen.";
    case db::Verbindungsgrund::KeineRechte:
      return "Der Server lässt diesen Benutzer hier nicht zu. Bitte einen PostgreSQL-Administrator angeben (meist "
             "postgres).";
    default:
      return "";
  }
}

// A classified connection error: the reason first, what to do, then the client's own words.
std::optional<std::string> eingeordnet(std::string_view kopf, const basis::Error& fehler,
                                       std::string_view zeilenende) {
  // No value means "not classified", either because the error is of another kind or because its
  // reason is Sonstiges. The callers then fall back to the plain error text.
  const auto* f = fehler.Als<db::VerbindungsFehler>();
  if (f == nullptr || f->Grund == db::Verbindungsgrund::Sonstiges) return std::nullopt;
  std::string r = fmt::format("x  {}: {}.{}{}", kopf, db::GrundText(f->Grund), zeilenende, zeilenende);
  // Each wrapped line ends itself; the line end at the start of the next piece therefore makes a
  // blank line before the server's message.
  for (const auto& z : umbrechen(abhilfe(f->Grund), RemedyBreite)) r += z + std::string(zeilenende);
  r += fmt::format("{}Meldung des Servers: {}", zeilenende, f->Meldung);
  return r;
}

}  // namespace

// The general advice to check all four entries appears only in the fallback, since a classified
// error already brings advice for its own reason.
std::string verbindungFehlerText(const basis::Error& fehler, std::string_view zeilenende) {
  if (auto t = eingeordnet("Verbindung nicht aufbaubar", fehler, zeilenende)) return *t;
  return fmt::format("x  Verbindung nicht aufbaubar:{0}{0}{1}{0}{0}Bitte Server, Port, Benutzer und Kennwort prüfen.",
                     zeilenende, zeilenenden(fehler.Text(), zeilenende));
}

// Does not try to classify the error; its full text is shown under the heading.
std::string listeFehlerText(const basis::Error& fehler, std::string_view zeilenende) {
  return fmt::format("x  Die Liste der Datenbanken ist nicht lesbar:{0}{0}{1}", zeilenende,
                     zeilenenden(fehler.Text(), zeilenende));
}

std::string keineDatenbankText(std::string_view zeilenende) {
  return fmt::format(
      "x  Auf diesem Server liegt keine Datenbank ausser den Vorlagen.{0}{0}Im Veltrano zuerst „Datenbank → neue "
      "Datenbank erstellen\" ausführen.",
      zeilenende);
}

// Only 1 takes the singular: 1 gives "1 Datenbank gefunden", while 0 and 3 give "Datenbanken".
std::string verbundenText(std::size_t anzahl) {
  return fmt::format("+  Verbunden. {} {} gefunden — bitte wählen.", anzahl, anzahl == 1 ? "Datenbank" : "Datenbanken");
}

// Works like verbindungFehlerText with another heading, but its fallback adds no advice.
std::string datenbankFehlerText(const basis::Error& fehler, std::string_view zeilenende) {
  if (auto t = eingeordnet("Diese Datenbank ist nicht erreichbar", fehler, zeilenende)) return *t;
  return fmt::format("x  Diese Datenbank ist nicht erreichbar:{0}{0}{1}", zeilenende,
                     zeilenenden(fehler.Text(), zeilenende));
}

std::string partnerText(const db::Partner& p) { return fmt::format("{} — {} ({})", p.Key, p.Kurzbez, p.Bez1); }

// Trimmed first, so an address made only of blanks counts as missing and brings the warning. The
// warning informs and does not stop the setup, as its last line says. The line breaks are fixed as
// "\n", since no line end is passed in.
std::string eigenfirmaInfo(const db::Partner& p) {
  const std::string adresse(basis::TrimSpace(p.Email));
  if (!adresse.empty()) return "Antwortadresse: " + adresse;
  return "!  Diese Firma hat keine E-Mail-Adresse hinterlegt.\n"
         "    Sie geht als Antwortadresse in jede Bestätigungsmail.\n"
         "    Im Veltrano nachtragen — die Einrichtung geht trotzdem weiter.";
}

std::string zusammenfassungText(const Vorhaben& plan, const Marke& marke, std::string_view zeilenende) {
  // The column of values is made by blanks inside the literals, not by a format width. Whoever
  // changes a label has to recount its blanks.
  std::string r = fmt::format("Datenbank         {} auf {}:{}{}", plan.Datenbank, plan.Host, plan.Port, zeilenende);
  r += fmt::format("Rolle der Anwendung  {}{}", plan.AppRolle, zeilenende);
  r += fmt::format("Eigenfirma        {} ({}){}", plan.Eigenfirma.Kurzbez, plan.Eigenfirma.Bez1, zeilenende);
  r += fmt::format("Cloud             {}{}", plan.CloudURL, zeilenende);
  r += fmt::format("Konfiguration     {}{}", plan.KonfigPfad, zeilenende);
  // The list of finished steps may be absent as well as empty, so its presence is tested before
  // its content. In both cases the note about an earlier run is left out.
  if (marke.Erledigt && !marke.Erledigt->empty())
    r += fmt::format(
        "{0}Ein früherer Lauf ist nicht fertig geworden. Was er schon{0}erledigt hat, wird übersprungen und nicht "
        "wiederholt.{0}",
        zeilenende);
  return r;
}

// The request lines are appended as they come, with nothing added around them. They must bring
// their own line ends and closing blank line, as antragZeilen produces them; an empty text leaves
// no gap.
std::string abdruckTextBauen(std::string_view abdruck, std::string_view antragZeilen, std::string_view zeilenende) {
  std::string r = fmt::format(
      "Der Connector hat sich ein Schlüsselpaar erzeugt.{0}Der private Schlüssel verlässt diesen Rechner nie.{0}{0}",
      zeilenende);
  r += antragZeilen;
  // Without a fingerprint the whole block goes, heading included, and AbdruckGruppieren is not
  // called with an empty value.
  if (!abdruck.empty())
    r += fmt::format("Schlüssel-Abdruck:{0}{0}    {1}{0}{0}", zeilenende, AbdruckGruppieren(abdruck));
  r += fmt::format(
      "So geht es weiter:{0}  1. Antragsdatei zusammen mit dem Antragstext aus der Kundenanleitung{0}     (Schritt "
      "4) per Mail an {1} schicken.{0}  2. Sie bekommen client.crt zurück und legen sie hier ein.{0}",
      zeilenende, deployment::ZertifikatEmail());
  return r;
}

// Stands for an installation whose service is registered; only whether it runs is still open.
std::string fertigTextBauen(bool laeuft, std::string_view zeilenende) {
  return fertigTextBauen(laeuft, true, zeilenende);
}

// The text has a variable opening and a common rest. Whether a service is registered is asked
// first, so `laeuft` has no effect when `dienstDa` is false.
std::string fertigTextBauen(bool laeuft, bool dienstDa, std::string_view zeilenende) {
  // Holds views, not copies. That works because the entries are string literals, which live as
  // long as the program; a view of a temporary string would dangle by the time the loop reads it.
  std::vector<std::string_view> zeilen;
  if (!dienstDa) {
    // Each of the three openings ends in mid-sentence with "Ihre Tauschpartner", and the common
    // rest goes on with "bekommen höchstens …". A new or changed opening must end with the same
    // words.
    zeilen = {"Fertig — das Zertifikat ist eingelegt.",
              "",
              "Es ist kein Dienst eingetragen; der Connector startet deshalb nicht von",
              "selbst. Sobald der Dienstverwalter erreichbar ist:",
              "  vtro-connector dienst einrichten",
              "  vtro-connector dienst starten",
              "",
              "Danach übermittelt er einmal am Tag Ihre Salden. Ihre Tauschpartner"};
  } else if (laeuft) {
    zeilen = {"Fertig — der Connector läuft.", "",
              "Er übermittelt ab jetzt einmal am Tag Ihre Salden. Ihre Tauschpartner"};
  } else {
    zeilen = {"Fertig — das Zertifikat ist eingelegt.",
              "",
              "Der Dienst läuft noch nicht. Er startet von selbst mit dem nächsten",
              "Neustart dieses Rechners.",
              "",
              "Danach übermittelt er einmal am Tag Ihre Salden. Ihre Tauschpartner"};
  }
  const std::string_view rest[] = {
      "bekommen höchstens einmal im Monat eine Einladung, wenn es für sie etwas",
      "zu beantworten gibt; antworten sie nicht, folgen bis zu zwei Erinnerungen.",
      "Salden ohne Bewegung fragt Orvena nicht ab. Die Antworten Ihrer",
      "Tauschpartner holen Sie im Veltrano ab.",
      "",
      "SO KOMMEN DIE BESTÄTIGUNGEN INS VELTRANO",
      "",
      "1. Im Veltrano 3.3.7 im Hauptmenü „Web-Bestätigungen“ öffnen.",
      "2. Sie sehen eine Vorschau der Antworten, die Ihre Tauschpartner bisher",
      "   gegeben haben.",
      "3. Mit „Importieren“ übernehmen Sie Bestätigungen und Rückfragen ins",
      "   Veltrano.",
      "",
      "MÖGLICHE PROBLEME",
      "",
      "• „Keine offenen Rückmeldungen und keine Hinweise.“ ist kein Fehler: Es",
      "  gibt nichts zu importieren. Die Partner haben noch nicht geantwortet,",
      "  oder die Antworten wurden schon importiert, auch an einem anderen",
      "  Arbeitsplatz.",
      "• Das Veltrano erlaubt den Import nur Benutzern mit dem Recht",
      "  „Buchungen bestätigen“.",
      "",
      "AUF DEN ARBEITSPLÄTZEN",
      "",
      "Jeder Rechner, auf dem das Veltrano benutzt wird, braucht Veltrano 3.3.7",
      "und sonst nichts.",
      "",
      "Der Connector wird dort NICHT eingerichtet. Er läuft einmal je Firma, auf",
      "diesem Rechner.",
      "",
  };
  zeilen.insert(zeilen.end(), std::begin(rest), std::end(rest));
  std::string r;
  // An empty entry becomes a blank line, because every entry gets a line end.
  for (auto z : zeilen) {
    r += z;
    r += zeilenende;
  }
  // Added after the loop, directly to the result, because it is formatted at run time and could
  // not be kept as a view in the list.
  r += fmt::format("Fragen beantworten wir unter {}.{}", deployment::SupportEmail(), zeilenende);
  return r;
}

// --- The words of the wizard and the console dialogue ---

std::string_view seitenTitel(Seite s) {
  // Has no default on purpose of the check it allows: compilers that warn about unhandled
  // enumerators can then point out a page without a title.
  switch (s) {
    case Seite::Voraussetzungen:
      return "Voraussetzungen";
    case Seite::Zugang:
      return wort::DatenbankWahl;
    case Seite::RolleUndEigenfirma:
      return "Rolle und Eigenfirma";
    case Seite::Zusammenfassung:
      return "Zusammenfassung";
    case Seite::Lauf:
      return "Einrichtung läuft";
    case Seite::Zertifikat:
      return "Zertifikat";
    case Seite::Installation:
      return "Diese Installation";
    case Seite::Fertig:
      return "Fertig";
  }
  // Reached only by a value that has no case above; the title is then empty.
  return "";
}

std::string kopfText(std::string_view fassung) { return fmt::format("{} — Einrichtung {}", wort::ProgrammName, fassung); }

// The line end falls inside the sentence, so the note has two lines and no line end after the
// second.
std::string zugangHinweis(std::string_view zeilenende) {
  return fmt::format(
      "Einmalig werden Administrator-Zugangsdaten der PostgreSQL{}gebraucht — für Schema und Rechte. Sie werden NICHT "
      "gespeichert.",
      zeilenende);
}

std::string rolleHinweis(std::string_view zeilenende) {
  return fmt::format(
      "Gleich werden PUBLIC die Rechte am Kernschema entzogen.{}Damit das Veltrano weiterläuft, muss seine Rolle sie "
      "behalten.",
      zeilenende);
}

std::string eigenfirmaFrage(std::string_view zeilenende) {
  return fmt::format("Welcher Tauschpartner ist Ihr eigenes Unternehmen?{}Alle Salden werden aus seiner Sicht gerechnet.",
                     zeilenende);
}

std::string verbindungLaeuftText(std::string_view host, std::string_view port) {
  return fmt::format("…  Verbindung zu {}:{} wird aufgebaut …", host, port);
}

std::string pruefungLaeuftText(std::string_view datenbank) {
  return fmt::format("…  Die Datenbank „{}“ wird geprüft …", datenbank);
}

// The mark becomes part of the returned text. An entry for the owner is therefore no longer the
// bare role name and must not be used as one.
std::string rolleAnzeige(std::string_view rolle, std::string_view eigentuemer) {
  std::string r(rolle);
  if (rolle == eigentuemer) r += wort::RolleEigentuemerin;
  return r;
}

// The findings come in a fixed order: rights, stage, hint, cloud address. Missing rights are the
// only finding here that this function itself rates as an error; the network finding keeps the
// weight it was given.
Befunde voraussetzungenBefunde(bool erhoeht, const Lage& lage, const std::optional<Befund>& netz,
                               std::string_view cloudUrl) {
  Befunde b;
  if (erhoeht)
    b.push_back({"Administratorrechte", GewichtOK, "vorhanden", ""});
  else
    b.push_back({"Administratorrechte", GewichtFehler,
                 "Der Assistent läuft ohne Administratorrechte. Die Einrichtung würde die Datenbank ändern und "
                 "dann am Ablegen des Programms scheitern.",
                 std::string(wort::StartAnleitung)});
  switch (lage.Stufe) {
    case StufeNeu:
      b.push_back({"Stand", GewichtOK, "Auf diesem Rechner ist noch nichts eingerichtet.", ""});
      break;
    case StufeBegonnen:
      // A run that was begun but has no recorded step adds no finding about the stage. The number
      // of finished steps is counted back from the missing ones: with 3 entries in Fehlend the
      // text says "5 von 8". The total of 8 stands both in the text and in the subtraction, so
      // both must follow if the number of steps changes. The subtraction is unsigned and relies on
      // at most 8 missing steps.
      if (lage.Marke.Erledigt && !lage.Marke.Erledigt->empty())
        b.push_back({"Stand", GewichtHinweis,
                     fmt::format("Ein früherer Lauf hat {} von 8 Schritten erledigt; der Assistent setzt dort fort.",
                                 8 - lage.Fehlend.size()),
                     ""});
      break;
    default:
      break;
  }
  if (!lage.Hinweis.empty()) b.push_back({"Hinweis", GewichtHinweis, lage.Hinweis, ""});
  // While the check is still running a placeholder takes its place, with the same title and the
  // same last position. When the findings are built again with a result, that entry changes and
  // the others stay where they are.
  if (netz)
    b.push_back(*netz);
  else
    b.push_back({"Cloud-Adresse", GewichtHinweis, fmt::format("{} wird geprüft …", cloudUrl), ""});
  return b;
}

// An unreachable address is rated as a hint, because the setup can go on without the cloud. The
// remedy is filled only then, so befundeText prints no advice under a good result.
Befund netzBefund(std::string_view adresse, bool anerkannt, std::string_view text) {
  return Befund{"Cloud-Adresse", anerkannt ? GewichtOK : GewichtHinweis, fmt::format("{}: {}", adresse, text),
                anerkannt ? ""
                          : "Die Einrichtung geht trotzdem; der Dienst versucht es später wieder. Firewall und Proxy "
                            "dieses Rechners prüfen."};
}

// `kopie` tells four cases apart: a null pointer (no copy was meant), a path, an empty path (there
// is none) and an error (copying failed).
std::string antragZeilen(std::string_view csrPfad, const basis::Ergebnis<std::string>* kopie,
                         std::string_view zeilenende) {
  // Without a request the result is empty, which abdruckTextBauen can append without leaving a
  // trace.
  if (csrPfad.empty()) return "";
  if (kopie == nullptr) return fmt::format("Antrag:  {1}{0}{0}", zeilenende, csrPfad);
  // The first star follows the pointer and the second reads the result, so the value is touched
  // only after the test that there is one. The copy is named in full, the original only by its
  // folder: "/a/b/antrag.csr" is shown as "/a/b".
  if (*kopie && !(*kopie)->empty())
    return fmt::format("Antrag:  {1}{0}         (Kopie — das Original liegt in {2}){0}{0}", zeilenende, **kopie,
                       std::filesystem::path(std::string(csrPfad)).parent_path().string());
  // Left over are a failed copy and an empty path. Both show the original's path and point to the
  // button for saving; only the failure adds a reason.
  std::string r = fmt::format("Antrag:  {}{}", csrPfad, zeilenende);
  // The error may be read only when the result holds no value, which this test ensures. The nine
  // blanks line the text up with the path after "Antrag:  ".
  if (!*kopie)
    r += fmt::format("         Eine Kopie auf dem Schreibtisch war nicht möglich: {}{}", kopie->error().Text(),
                     zeilenende);
  r += fmt::format("         Über „{}\" legen Sie ihn dorthin, wo Sie hinkommen.{}{}", wort::KnopfAntragSpeichern,
                   zeilenende, zeilenende);
  return r;
}

std::string antragUnlesbarFeld(const basis::Error& fehler, std::string_view zeilenende) {
  return fmt::format("x  Der Zertifikatsantrag ist nicht lesbar:{0}{0}{1}{0}", zeilenende,
                     zeilenenden(fehler.Text(), zeilenende));
}

std::string antragUnlesbarZeile(const basis::Error& fehler) {
  return "x  Der Zertifikatsantrag ist nicht lesbar: " + fehler.Text();
}

// Uses fixed "\n" because the text is meant for a message box, not for a multi-line field.
std::string antragGespeichertText(std::string_view ziel) {
  return fmt::format(
      "Der Antrag liegt jetzt unter\n\n{}\n\nSchicken Sie diese Datei zusammen mit dem Antragstext aus der "
      "Kundenanleitung (Schritt 4) per Mail an {}.",
      ziel, deployment::ZertifikatEmail());
}

// Wraps the console's line, so both places share one wording. The two leading line ends close the
// text already in the field and leave a blank line.
std::string zertifikatEingelegtFeld(std::string_view pfad, std::string_view zeilenende) {
  return fmt::format("{0}{0}{1}{0}", zeilenende, zertifikatEingelegtZeile(pfad));
}

std::string zertifikatEingelegtZeile(std::string_view pfad) { return fmt::format("+  Zertifikat eingelegt: {}", pfad); }

std::string panikText(std::string_view wert) {
  return fmt::format("{}\n\n(Der Fehler trat im Fenster auf; ein Stapelabzug ist nicht verfügbar.)", wert);
}

std::string panikFehler(std::string_view wert) { return fmt::format("Panik in der Oberfläche: {}", wert); }

// States that both display variables are empty without looking at them; the caller must have
// checked that.
std::string ohneOberflaecheText() {
  return fmt::format("InitApp: keine grafische Oberfläche (DISPLAY und WAYLAND_DISPLAY sind leer).\n{}",
                     wort::StartAnleitung);
}

// Ends with a line break and is ready to print, unlike ohneOberflaecheText. Both already contain
// the starting instructions, so one should not be passed into the other.
std::string initAppZeile(std::string_view grund) {
  return fmt::format("Fehler: InitApp: {}\n{}\n", grund, wort::StartAnleitung);
}

std::string oberflaecheNichtErreichbar(std::string_view warnung) {
  return fmt::format("die grafische Oberfläche ist nicht erreichbar: {}", warnung);
}

// For example "Port [5432]: ". An empty default would still print its brackets; an entry without
// one takes the overload below.
std::string feldFrage(std::string_view name, std::string_view vorgabe) {
  return fmt::format("{} [{}]: ", name, vorgabe);
}

std::string feldFrage(std::string_view name) { return fmt::format("{}: ", name); }

// The number is right-aligned to two places, so 3 and 12 end in the same column; from 100 on the
// entry moves one place to the right.
std::string listenZeile(std::size_t nummer, std::string_view eintrag, std::string_view zeilenende) {
  return fmt::format("  {:>2}  {}{}", nummer, eintrag, zeilenende);
}

// The sign is written out here and in hinweisZeile, not taken from zeichen. If the signs change,
// these places must change with it.
std::string fehlerZeile(std::string_view text) { return fmt::format("x  {}", text); }

std::string hinweisZeile(std::string_view text) { return fmt::format("!  {}", text); }

// The range starts at 1, so the caller has to number its entries from 1 and have at least one.
std::string nichtInListeText(std::string_view antwort, std::size_t anzahl) {
  return fmt::format("x  „{}“ steht nicht in der Liste. Bitte eine Nummer von 1 bis {} eingeben.", antwort, anzahl);
}

// `geschrieben` says whether the setup has already written something. Only when it has not may the
// text add that nothing was changed. The empty string_view gives both branches of the choice the
// same type.
std::string eingabeBeendetText(bool geschrieben) {
  return fmt::format("Eingabe beendet — die Einrichtung wurde abgebrochen{}",
                     geschrieben ? std::string_view() : wort::NichtsVeraendert);
}

std::string strgCText(bool geschrieben) {
  return fmt::format("die Einrichtung wurde abgebrochen (Strg+C){}",
                     geschrieben ? std::string_view() : wort::NichtsVeraendert);
}

// Adds the assurance unconditionally, so it fits only where nothing has been written yet. The
// added words begin with their own blank and dash, so the reason should come without a closing
// full stop.
std::string nichtsVeraendertText(std::string_view grund) { return fmt::format("{}{}", grund, wort::NichtsVeraendert); }

std::string abgelehntText(std::string_view titel, std::string_view grund) { return fmt::format("{}: {}", titel, grund); }

// `keinDienst` is both switch and content: when empty, the warning line and its blank line are
// left out.
std::string eingerichtetText(std::string_view certDatei, std::string_view keinDienst, std::string_view zeilenende) {
  std::string r = fmt::format("Dieser Connector ist eingerichtet; sein Zertifikat liegt unter {}.{}{}", certDatei,
                              zeilenende, zeilenende);
  if (!keinDienst.empty()) r += fmt::format("!  {}{}{}", keinDienst, zeilenende, zeilenende);
  r += fmt::format("Prüfen, ob alles läuft:   vtro-connector selftest{0}Bericht für den Support:  vtro-connector "
                   "diagnose{0}",
                   zeilenende);
  return r;
}

}  // namespace vtro::einrichtung
