// The setup dialogue at the console: the window's pages as questions and answers, for a
// server without a display. Answers come one per line (also through a pipe); the password is
// read hidden at a terminal and lives only in the plan in memory.
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "basis/text.h"
#include "cmd/einrichten.h"
#include "db/einrichter.h"
#include "einrichtung/befund.h"
#include "einrichtung/lauf.h"
#include "einrichtung/marke.h"
#include "einrichtung/pruefung.h"
#include "einrichtung/sperre.h"
#include "einrichtung/texte.h"
#include "einrichtung/vorhaben.h"
#include "geheim/geheim.h"
#include "plattform/konsole.h"

namespace vtro::cmd {

using basis::Ergebnis;
using basis::Error;
using basis::Status;
using einrichtung::Optionen;
using einrichtung::Vorhaben;

namespace {

constexpr std::string_view NL = "\n";

// The connection failed: back to the questions for server and password.
const basis::Sentinel ErrNochmal{"Verbindung gescheitert — Zugangsdaten noch einmal"};

class Dialog {
 public:
  Dialog(const basis::Kontext& ktx, const Optionen& o, std::ostream& aus, const Zeilenleser& lesen, bool zeilenende)
      : ktx_(ktx), o_(o), aus_(aus), lesen_(lesen), zeilenende_(zeilenende) {}

  Status Fuehren() {
    lage_ = einrichtung::Ermitteln(o_.KonfigPfad, o_.CertDatei);
    aus_ << "Veltrano Orvena — Einrichtung " << o_.Fassung << "\n\n";
    if (!lage_.Hinweis.empty()) {
      for (const auto& z : einrichtung::umbrechen(lage_.Hinweis, einrichtung::RemedyBreite)) aus_ << z << "\n";
      aus_ << "\n";
    }
    if (lage_.Stufe == einrichtung::StufeEingerichtet) return eingerichtet();
    // Without administrator rights the run would change the database and then fail at the
    // program's placement: refuse before anything is touched.
    if (!o_.Erhoeht)
      return Error(
          "die Einrichtung braucht Administratorrechte (unter Linux: als root, etwa mit sudo) — es wurde nichts "
          "verändert");
    if (lage_.Stufe == einrichtung::StufeOhneZertifikat) return zertifikat();
    return einrichten();
  }

 private:
  // --- questions ---

  Ergebnis<std::string> frage(std::string_view text, bool verdeckt = false) {
    aus_ << text;
    aus_.flush();
    auto z = lesen_(ktx_, verdeckt);
    if (z && zeilenende_) aus_ << "\n";
    if (!z) {
      aus_ << "\n";
      if (z.error().Ist(plattform::ErrEingabeZuEnde))
        return Error::Kette(fmt::format("Eingabe beendet — die Einrichtung wurde abgebrochen{}", nichtsText()),
                            z.error());
      if (z.error().Ist(basis::ErrAbgebrochen))
        return Error::Kette(fmt::format("die Einrichtung wurde abgebrochen (Strg+C){}", nichtsText()), z.error());
      return z.error();
    }
    return *z;
  }

  // An entry with a default shown in brackets; blanks around it are dropped.
  Ergebnis<std::string> feld(std::string_view name, std::string_view vorgabe) {
    auto z = frage(fmt::format("{} [{}]: ", name, vorgabe));
    if (!z) return z;
    std::string wert(basis::TrimSpace(*z));
    return wert.empty() ? std::string(vorgabe) : wert;
  }

  // Shows the numbered list and returns the chosen entry (0-based). An empty answer or one that
  // is not a number of the list says why and shows the list again; only the end of the input
  // and Ctrl+C end the question.
  Ergebnis<std::size_t> wahl(const std::vector<std::string>& eintraege, const Error& leer) {
    if (eintraege.empty()) return leer;  // nothing to choose from
    for (;;) {
      for (std::size_t i = 0; i < eintraege.size(); ++i) aus_ << fmt::format("  {:>2}  {}\n", i + 1, eintraege[i]);
      auto z = frage("Nummer: ");
      if (!z) return z.error();
      const std::string_view s = basis::TrimSpace(*z);
      std::size_t n = 0;
      const auto [ende, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (!s.empty() && ec == std::errc() && ende == s.data() + s.size() && n >= 1 && n <= eintraege.size())
        return n - 1;
      if (s.empty())
        aus_ << "x  " << leer.Text() << "\n";
      else
        aus_ << fmt::format("x  „{}“ steht nicht in der Liste. Bitte eine Nummer von 1 bis {} eingeben.\n", s,
                            eintraege.size());
    }
  }

  // A yes-or-no question: "ja" or "j" in any case is yes, "nein" or "n" is no; anything else
  // asks again.
  Ergebnis<bool> ja(std::string_view text) {
    for (;;) {
      auto z = frage(text);
      if (!z) return z.error();
      const std::string antwort = basis::Klein(basis::TrimSpace(*z));
      if (antwort == "ja" || antwort == "j") return true;
      if (antwort == "nein" || antwort == "n") return false;
      aus_ << "Bitte „ja“ oder „nein“ eingeben.\n";
    }
  }

  std::string nichtsText() const { return geschrieben_ ? "" : " — es wurde nichts verändert"; }

  // --- the full setup ---

  Status einrichten() {
    Vorhaben plan;
    plan.CloudURL = o_.CloudURL;
    plan.KonfigPfad = o_.KonfigPfad;
    plan.ProgrammAblegen = o_.ProgrammAblegen;
    plan.DienstAnlegen = o_.DienstAnlegen;
    plan.PluginOrdner = o_.PluginOrdner;
    plan.CSRErzeugen = o_.CSRErzeugen;

    aus_ << "Einmalig werden Administrator-Zugangsdaten der PostgreSQL\n"
            "gebraucht — für Schema und Rechte. Sie werden NICHT gespeichert.\n\n";
    plan.Host = "localhost";
    plan.Port = "5432";
    plan.AdminBenutzer = "postgres";
    // A connection that fails leads back to these questions, the earlier answers as defaults.
    for (;;) {
      auto host = feld("Server", plan.Host);
      if (!host) return host.error();
      if (Status s = einrichtung::hostPruefen(*host); !s) return eingabeUngueltig(s.error());
      auto port = feld("Port", plan.Port);
      if (!port) return port.error();
      if (Status s = einrichtung::portPruefen(*port); !s) return eingabeUngueltig(s.error());
      auto benutzer = feld("Administrator-Benutzer", plan.AdminBenutzer);
      if (!benutzer) return benutzer.error();
      auto kennwort = frage("Kennwort: ", true);
      if (!kennwort) return kennwort.error();
      plan.Host = *host;
      plan.Port = *port;
      plan.AdminBenutzer = *benutzer;
      geheim::Merken(*kennwort);
      plan.AdminKennwort = std::move(*kennwort);
      aus_ << "\n";

      Status s = datenbankWaehlen(plan);
      if (s) break;
      if (!s.error().Ist(ErrNochmal)) return s;
      aus_ << "Bitte die Zugangsdaten noch einmal eingeben.\n\n";
    }

    aus_ << "\nZusammenfassung\n\n"
         << einrichtung::zusammenfassungText(plan, lage_.Marke, NL) << "\n"
         << "Bis hierher wurde nichts verändert. Im nächsten Schritt wird der Connector eingerichtet.\n";
    auto los = ja("Jetzt einrichten? Zum Start „ja“ eingeben: ");
    if (!los) return los.error();
    if (!*los) return Error("die Einrichtung wurde nicht gestartet — es wurde nichts verändert");

    return laufen(plan);
  }

  // Connects, lists the databases, checks the chosen one and asks for role and own company.
  Status datenbankWaehlen(Vorhaben& plan) {
    const Error nichtGewaehlt("Noch nichts gewählt: Bitte die Datenbank des Veltranos wählen.");
    std::vector<std::string> namen;
    {
      auto dsn = plan.VerwaltungsDSN();
      if (!dsn) return nochmal(einrichtung::verbindungFehlerText(dsn.error(), NL));
      auto e = db::Einrichter::OeffnenAlsAdmin(ktx_, *dsn);
      if (!e) return nochmal(einrichtung::verbindungFehlerText(e.error(), NL));
      auto liste = (*e)->Datenbanken(ktx_);
      (*e)->Close();
      if (!liste) return blockiert(einrichtung::listeFehlerText(liste.error(), NL), liste.error());
      if (liste->empty())
        return blockiert(einrichtung::keineDatenbankText(NL),
                         Error("auf diesem Server liegt keine Datenbank ausser den Vorlagen"));
      namen = std::move(*liste);
    }
    aus_ << einrichtung::verbundenText(namen.size()) << "\n\nDatenbank des Veltranos\n";
    auto nr = wahl(namen, nichtGewaehlt);
    if (!nr) return nr.error();
    plan.Datenbank = namen[*nr];
    aus_ << "\n";

    auto dsn = plan.AdminDSN();
    if (!dsn) return blockiert(einrichtung::datenbankFehlerText(dsn.error(), NL), dsn.error());
    auto e = db::Einrichter::OeffnenAlsAdmin(ktx_, *dsn);
    if (!e) return nochmal(einrichtung::datenbankFehlerText(e.error(), NL));
    struct Zu {
      db::Einrichter* e;
      ~Zu() { e->Close(); }
    } zu{e->get()};

    einrichtung::Befunde befunde = einrichtung::DatenbankPruefen(ktx_, **e);
    befunde.push_back(einrichtung::SperrePruefen(ktx_, **e, plan));
    aus_ << einrichtung::befundeText(befunde, NL);
    if (ktx_.Beendet()) return abbruch();
    if (einrichtung::Blockiert(befunde))
      return Error("die Prüfung hat Fehler gefunden (mit „x“ markiert) — es wurde nichts verändert");

    // Roles: the superuser first, then every login role except the superuser's and ours.
    std::vector<std::string> rollen{std::string(einrichtung::RolleSuperuser)};
    if (auto r = (*e)->LoginRollen(ktx_); r)
      for (auto& n : *r)
        if (n != "postgres" && n != "vtro_connector") rollen.push_back(std::move(n));
    std::vector<db::Partner> partner;
    if (auto p = (*e)->Tauschpartner(ktx_); p) partner = std::move(*p);
    if (ktx_.Beendet()) return abbruch();

    aus_ << "Gleich werden PUBLIC die Rechte am Kernschema entzogen.\n"
            "Damit das Veltrano weiterläuft, muss seine Rolle sie behalten.\n\n"
            "Womit meldet sich das Veltrano an?\n";
    auto rolle = wahl(rollen, Error("Rolle fehlt: Bitte wählen Sie, womit sich das Veltrano anmeldet."));
    if (!rolle) return rolle.error();
    plan.AppRolle = *rolle > 0 ? rollen[*rolle] : "postgres";

    aus_ << "\nWelcher Tauschpartner ist Ihr eigenes Unternehmen?\n"
            "Alle Salden werden aus seiner Sicht gerechnet.\n";
    std::vector<std::string> partnerTexte;
    for (const auto& p : partner) partnerTexte.push_back(einrichtung::partnerText(p));
    auto firma = wahl(partnerTexte,
                      Error("Eigenfirma fehlt: Bitte wählen Sie, welcher Tauschpartner Ihr eigenes Unternehmen "
                            "ist. Ohne diese Angabe lässt sich nicht bestimmen, aus wessen Sicht die Salden gelten."));
    if (!firma) return firma.error();
    plan.Eigenfirma = partner[*firma];
    aus_ << einrichtung::eigenfirmaInfo(plan.Eigenfirma) << "\n";
    return basis::Ok();
  }

  // An entry that can never work is refused at once.
  Status eingabeUngueltig(const Error& fehler) {
    aus_ << "x  " << fehler.Text() << "\n\n";
    return Error::Kette(fmt::format("{} — es wurde nichts verändert", fehler.Text()), fehler);
  }

  // Shows the text of a failed connection; the caller asks for the access data again.
  Status nochmal(const std::string& text) {
    aus_ << text << "\n\n";
    if (ktx_.Beendet()) return abbruch();
    return Error(ErrNochmal);
  }

  // Shows the text of a refused connection step and ends with a short error.
  Status blockiert(const std::string& text, const Error& fehler) {
    aus_ << text << "\n\n";
    if (ktx_.Beendet()) return abbruch();
    return Error::Kette("die Datenbank ist so nicht erreichbar — es wurde nichts verändert", fehler);
  }

  Error abbruch() const {
    return Error::Kette(fmt::format("die Einrichtung wurde abgebrochen (Strg+C){}", nichtsText()),
                        Error(basis::ErrAbgebrochen));
  }

  Status laufen(const Vorhaben& plan) {
    aus_ << "\nDie Einrichtung läuft — bitte nicht unterbrechen.\n\n";
    aus_.flush();
    einrichtung::Bericht bericht;
    // The database calls of a step run to their end; Ctrl+C stops between two steps.
    Status s = einrichtung::Ausfuehren(basis::Kontext::Hintergrund(), ktx_, o_.Fassung,
                                       [this](const einrichtung::Meldung& m) {
                                         aus_ << einrichtung::zeileText(m, NL);
                                         aus_.flush();
                                       },
                                       plan, bericht);
    geschrieben_ = true;
    if (!s) {
      Error fehler = s.error();
      if (ktx_.Beendet() && fehler.Ist(basis::ErrAbgebrochen))
        fehler = Error::Kette("auf Wunsch angehalten (Strg+C)", fehler);
      aus_ << "\n"
           << (einrichtung::Angehalten(fehler) ? "Die Einrichtung wurde angehalten — nichts verändert."
                                               : "Die Einrichtung wurde abgebrochen.")
           << "\n"
           << einrichtung::abbruchTextBauen(fehler, NL) << "\n";
      return fehler;
    }
    aus_ << "\nFertig — es fehlt nur noch das Zertifikat.\n\n";
    std::string abdruck = bericht.Abdruck;
    std::string pfad = bericht.CSRPfad;
    if (pfad.empty() && o_.AntragLesen) {
      // The request of an earlier run.
      if (auto a = o_.AntragLesen(); a) std::tie(pfad, abdruck) = *a;
    }
    zertifikatsText(pfad, abdruck);
    aus_ << "\nSobald client.crt da ist: „vtro-connector einrichten“ erneut starten und den Pfad der Datei angeben.\n";
    return basis::Ok();
  }

  void zertifikatsText(const std::string& pfad, const std::string& abdruck) {
    const std::string antrag = pfad.empty() ? "" : fmt::format("Antrag:  {}\n\n", pfad);
    aus_ << einrichtung::abdruckTextBauen(abdruck, antrag, NL);
  }

  // --- the certificate ---

  Status zertifikat() {
    aus_ << "Die Einrichtung ist abgeschlossen; es fehlt nur noch das Zertifikat.\n\n";
    const std::string keinDienst = o_.KeinDienst ? o_.KeinDienst() : "";
    if (!keinDienst.empty()) aus_ << "!  " << keinDienst << "\n\n";
    if (o_.AntragLesen) {
      auto a = o_.AntragLesen();
      if (!a)
        aus_ << "x  Der Zertifikatsantrag ist nicht lesbar: " << a.error().Text() << "\n\n";
      else
        zertifikatsText(a->first, a->second);
    }
    if (!o_.ZertifikatEinlegen) return Error("In dieser Fassung ist das Einlegen nicht eingebaut.");
    aus_ << "\n";
    auto pfad = frage("Pfad der Datei client.crt (leer: später): ");
    if (!pfad) return pfad.error();
    const std::string datei(basis::TrimSpace(*pfad));
    if (datei.empty()) {
      aus_ << "Später: „vtro-connector einrichten“ erneut starten, sobald client.crt da ist.\n";
      return basis::Ok();
    }
    if (Status s = o_.ZertifikatEinlegen(datei); !s)
      return Error::Kette(fmt::format("Das Zertifikat wurde nicht angenommen: {}", s.error().Text()), s.error());
    geschrieben_ = true;
    aus_ << "\n+  Zertifikat eingelegt: " << datei << "\n\n";

    bool laeuft = false;
    if (o_.DienstStarten && keinDienst.empty()) {
      auto starten = ja("Die Einrichtung ist abgeschlossen. Soll der Connector jetzt starten? (ja/nein): ");
      if (!starten) return starten.error();
      if (*starten) {
        if (Status s = o_.DienstStarten(); s)
          laeuft = true;
        else
          aus_ << "Der Dienst liess sich nicht starten: " << s.error().Text() << "\n";
      }
      aus_ << "\n";
    }
    aus_ << einrichtung::fertigTextBauen(laeuft, keinDienst.empty(), NL);
    return basis::Ok();
  }

  Status eingerichtet() {
    aus_ << fmt::format("Dieser Connector ist eingerichtet; sein Zertifikat liegt unter {}.\n\n", o_.CertDatei)
         << (o_.KeinDienst && !o_.KeinDienst().empty() ? "!  " + o_.KeinDienst() + "\n\n" : std::string())
         << "Prüfen, ob alles läuft:   vtro-connector selftest\n"
         << "Bericht für den Support:  vtro-connector diagnose\n";
    return basis::Ok();
  }

  const basis::Kontext& ktx_;
  const Optionen& o_;
  std::ostream& aus_;
  const Zeilenleser& lesen_;
  bool zeilenende_;
  einrichtung::Lage lage_;
  bool geschrieben_ = false;
};

}  // namespace

Status KonsoleFuehren(const basis::Kontext& ktx, const Optionen& o, std::ostream& aus, const Zeilenleser& lesen,
                      bool zeilenende) {
  Dialog d(ktx, o, aus, lesen, zeilenende);
  return d.Fuehren();
}

}  // namespace vtro::cmd
