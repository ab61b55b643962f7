#include "einrichtung/texte.h"

#include <fmt/format.h>

#include <optional>

#include "basis/text.h"
#include "db/einrichter.h"
#include "deployment/betreiber.h"
#include "einrichtung/sperre.h"

namespace vtro::einrichtung {

namespace {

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

bool istLeer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string zeilenenden(std::string_view text, std::string_view zeilenende) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      r += zeilenende;
    else
      r += c;
  }
  return r;
}

std::string zeileText(const Meldung& m, std::string_view zeilenende) {
  return fmt::format("[{}/{}] {} {}{}", m.Nummer, m.Von, zeichen(m.Gewicht), m.Text, zeilenende);
}

std::vector<std::string> umbrechen(std::string_view text, std::size_t breite) {
  std::vector<std::string> zeilen;
  std::string zeile;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && istLeer(text[i])) ++i;
    const std::size_t anfang = i;
    while (i < text.size() && !istLeer(text[i])) ++i;
    if (anfang == i) break;
    const std::string_view wort = text.substr(anfang, i - anfang);
    if (zeile.empty()) {
      zeile = wort;
    } else if (zeile.size() + 1 + wort.size() <= breite) {
      zeile += ' ';
      zeile += wort;
    } else {
      zeilen.push_back(std::move(zeile));
      zeile = wort;
    }
  }
  if (!zeile.empty()) zeilen.push_back(std::move(zeile));
  return zeilen;
}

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
  const std::string trenner = fmt::format("{0}{1}{0}", zeilenende, std::string(60, '-'));
  const std::string text = zeilenenden(fehler.Text(), zeilenende);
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
  const auto* f = fehler.Als<db::VerbindungsFehler>();
  if (f == nullptr || f->Grund == db::Verbindungsgrund::Sonstiges) return std::nullopt;
  std::string r = fmt::format("x  {}: {}.{}{}", kopf, db::GrundText(f->Grund), zeilenende, zeilenende);
  for (const auto& z : umbrechen(abhilfe(f->Grund), RemedyBreite)) r += z + std::string(zeilenende);
  r += fmt::format("{}Meldung des Servers: {}", zeilenende, f->Meldung);
  return r;
}

}  // namespace

std::string verbindungFehlerText(const basis::Error& fehler, std::string_view zeilenende) {
  if (auto t = eingeordnet("Verbindung nicht aufbaubar", fehler, zeilenende)) return *t;
  return fmt::format("x  Verbindung nicht aufbaubar:{0}{0}{1}{0}{0}Bitte Server, Port, Benutzer und Kennwort prüfen.",
                     zeilenende, zeilenenden(fehler.Text(), zeilenende));
}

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

std::string verbundenText(std::size_t anzahl) {
  return fmt::format("+  Verbunden. {} {} gefunden — bitte wählen.", anzahl, anzahl == 1 ? "Datenbank" : "Datenbanken");
}

std::string datenbankFehlerText(const basis::Error& fehler, std::string_view zeilenende) {
  if (auto t = eingeordnet("Diese Datenbank ist nicht erreichbar", fehler, zeilenende)) return *t;
  return fmt::format("x  Diese Datenbank ist nicht erreichbar:{0}{0}{1}", zeilenende,
                     zeilenenden(fehler.Text(), zeilenende));
}

std::string partnerText(const db::Partner& p) { return fmt::format("{} — {} ({})", p.Key, p.Kurzbez, p.Bez1); }

std::string eigenfirmaInfo(const db::Partner& p) {
  const std::string adresse(basis::TrimSpace(p.Email));
  if (!adresse.empty()) return "Antwortadresse: " + adresse;
  return "!  Diese Firma hat keine E-Mail-Adresse hinterlegt.\n"
         "    Sie geht als Antwortadresse in jede Bestätigungsmail.\n"
         "    Im Veltrano nachtragen — die Einrichtung geht trotzdem weiter.";
}

std::string zusammenfassungText(const Vorhaben& plan, const Marke& marke, std::string_view zeilenende) {
  std::string r = fmt::format("Datenbank         {} auf {}:{}{}", plan.Datenbank, plan.Host, plan.Port, zeilenende);
  r += fmt::format("Rolle der Anwendung  {}{}", plan.AppRolle, zeilenende);
  r += fmt::format("Eigenfirma        {} ({}){}", plan.Eigenfirma.Kurzbez, plan.Eigenfirma.Bez1, zeilenende);
  r += fmt::format("Cloud             {}{}", plan.CloudURL, zeilenende);
  r += fmt::format("Konfiguration     {}{}", plan.KonfigPfad, zeilenende);
  if (marke.Erledigt && !marke.Erledigt->empty())
    r += fmt::format(
        "{0}Ein früherer Lauf ist nicht fertig geworden. Was er schon{0}erledigt hat, wird übersprungen und nicht "
        "wiederholt.{0}",
        zeilenende);
  return r;
}

std::string abdruckTextBauen(std::string_view abdruck, std::string_view antragZeilen, std::string_view zeilenende) {
  std::string r = fmt::format(
      "Der Connector hat sich ein Schlüsselpaar erzeugt.{0}Der private Schlüssel verlässt diesen Rechner nie.{0}{0}",
      zeilenende);
  r += antragZeilen;
  if (!abdruck.empty())
    r += fmt::format("Schlüssel-Abdruck:{0}{0}    {1}{0}{0}", zeilenende, AbdruckGruppieren(abdruck));
  r += fmt::format(
      "So geht es weiter:{0}  1. Antragsdatei zusammen mit dem Antragstext aus der Kundenanleitung{0}     (Schritt "
      "4) per Mail an {1} schicken.{0}  2. Sie bekommen client.crt zurück und legen sie hier ein.{0}",
      zeilenende, deployment::ZertifikatEmail());
  return r;
}

std::string fertigTextBauen(bool laeuft, std::string_view zeilenende) {
  return fertigTextBauen(laeuft, true, zeilenende);
}

std::string fertigTextBauen(bool laeuft, bool dienstDa, std::string_view zeilenende) {
  std::vector<std::string_view> zeilen;
  if (!dienstDa) {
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
  for (auto z : zeilen) {
    r += z;
    r += zeilenende;
  }
  r += fmt::format("Fragen beantworten wir unter {}.{}", deployment::SupportEmail(), zeilenende);
  return r;
}

}  // namespace vtro::einrichtung
