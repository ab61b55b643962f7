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
#include "einrichtung/assistent.h"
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
namespace W = einrichtung::wort;

namespace {

constexpr std::string_view NL = "\n";

// The connection failed: back to the questions for server and password.
const basis::Sentinel ErrNochmal{W::VerbindungNochmal};

class Dialog {
 public:
  Dialog(const basis::Kontext& ktx, const Optionen& o, std::ostream& aus, const Zeilenleser& lesen, bool zeilenende)
      : ktx_(ktx), o_(o), aus_(aus), lesen_(lesen), zeilenende_(zeilenende) {}

  Status Fuehren() {
    lage_ = einrichtung::Ermitteln(o_.KonfigPfad, o_.CertDatei);
    aus_ << einrichtung::kopfText(o_.Fassung) << "\n\n";
    if (!lage_.Hinweis.empty()) {
      for (const auto& z : einrichtung::umbrechen(lage_.Hinweis, einrichtung::RemedyBreite)) aus_ << z << "\n";
      aus_ << "\n";
    }
    const einrichtung::Seite start = einrichtung::Startseite(lage_);
    if (start == einrichtung::Seite::Installation) return eingerichtet();
    // Without administrator rights the run would change the database and then fail at the
    // program's placement: refuse before anything is touched.
    if (!o_.Erhoeht) return Error(std::string(W::BrauchtAdministrator));
    if (start == einrichtung::Seite::Zertifikat) return zertifikat();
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
        return Error::Kette(einrichtung::eingabeBeendetText(geschrieben_), z.error());
      if (z.error().Ist(basis::ErrAbgebrochen))
        return Error::Kette(einrichtung::strgCText(geschrieben_), z.error());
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
      auto z = frage(W::Nummer);
      if (!z) return z.error();
      const std::string_view s = basis::TrimSpace(*z);
      std::size_t n = 0;
      const auto [ende, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (!s.empty() && ec == std::errc() && ende == s.data() + s.size() && n >= 1 && n <= eintraege.size())
        return n - 1;
      if (s.empty())
        aus_ << "x  " << leer.Text() << "\n";
      else
        aus_ << einrichtung::nichtInListeText(s, eintraege.size()) << "\n";
    }
  }

  // A yes-or-no question: "ja" or "j" in any case is yes, "nein" or "n" is no; anything else
  // asks again.
  Ergebnis<bool> ja(std::string_view text) {
    for (;;) {
      auto z = frage(text);
      if (!z) return z.error();
      const std::string antwort = basis::Klein(basis::TrimSpace(*z));
      if (antwort == W::Ja || antwort == W::JaKurz) return true;
      if (antwort == W::Nein || antwort == W::NeinKurz) return false;
      aus_ << W::JaOderNein << "\n";
    }
  }

  // --- the full setup ---

  Status einrichten() {
    Vorhaben plan = einrichtung::PlanAus(o_);
    aus_ << einrichtung::zugangHinweis(NL) << "\n\n";
    // A connection that fails leads back to these questions, the earlier answers as defaults.
    for (;;) {
      auto host = feld(W::FeldServer, plan.Host);
      if (!host) return host.error();
      if (Status s = einrichtung::hostPruefen(*host); !s) return eingabeUngueltig(s.error());
      auto port = feld(W::FeldPort, plan.Port);
      if (!port) return port.error();
      if (Status s = einrichtung::portPruefen(*port); !s) return eingabeUngueltig(s.error());
      auto benutzer = feld(W::FeldBenutzer, plan.AdminBenutzer);
      if (!benutzer) return benutzer.error();
      auto kennwort = frage(fmt::format("{}: ", W::FeldKennwort), true);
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
      aus_ << W::ZugangNochmal << "\n\n";
    }

    aus_ << "\n" << einrichtung::seitenTitel(einrichtung::Seite::Zusammenfassung) << "\n\n"
         << einrichtung::zusammenfassungText(plan, lage_.Marke, NL) << "\n"
         << W::NochNichtsVeraendert << "\n";
    auto los = ja(W::JetztEinrichtenFrage);
    if (!los) return los.error();
    if (!*los) return Error(std::string(W::NichtGestartet));

    return laufen(plan);
  }

  // Connects, lists the databases, checks the chosen one and asks for role and own company.
  Status datenbankWaehlen(Vorhaben& plan) {
    const Error nichtGewaehlt(einrichtung::abgelehntText(W::NochNichtsGewaehlt, W::DatenbankWaehlen));
    einrichtung::DatenbankListe liste = einrichtung::DatenbankenListen(ktx_, plan, NL);
    if (liste.Nochmal) return nochmal(liste.FehlerText);
    if (!liste.FehlerText.empty()) return blockiert(liste.FehlerText, *liste.Fehler);
    const std::vector<std::string>& namen = liste.Namen;
    aus_ << einrichtung::verbundenText(namen.size()) << "\n\n" << W::DatenbankWahl << "\n";
    auto nr = wahl(namen, nichtGewaehlt);
    if (!nr) return nr.error();
    plan.Datenbank = namen[*nr];
    aus_ << "\n";

    einrichtung::DatenbankWahl r = einrichtung::DatenbankWaehlen(ktx_, plan, NL);
    if (r.Nochmal) return nochmal(r.FehlerText);
    if (!r.FehlerText.empty()) return blockiert(r.FehlerText, *r.Fehler);
    aus_ << einrichtung::befundeText(r.Befunde, NL);
    if (ktx_.Beendet()) return abbruch();
    if (einrichtung::Blockiert(r.Befunde)) return Error(std::string(W::PruefungBlockiert));

    // Roles: the superuser first, then every login role for the application.
    std::vector<std::string> rollen{std::string(einrichtung::RolleSuperuser)};
    if (r.Rollen) rollen.insert(rollen.end(), r.Rollen->begin(), r.Rollen->end());
    std::vector<db::Partner> partner;
    if (r.Partner) partner = std::move(*r.Partner);
    if (ktx_.Beendet()) return abbruch();

    aus_ << einrichtung::rolleHinweis(NL) << "\n\n" << W::RolleFrage << "\n";
    auto rolle = wahl(rollen, Error(einrichtung::abgelehntText(W::RolleFehlt, W::RolleFehltText)));
    if (!rolle) return rolle.error();
    plan.AppRolle = *rolle > 0 ? rollen[*rolle] : "postgres";

    aus_ << "\n" << einrichtung::eigenfirmaFrage(NL) << "\n";
    std::vector<std::string> partnerTexte;
    for (const auto& p : partner) partnerTexte.push_back(einrichtung::partnerText(p));
    auto firma = wahl(partnerTexte, Error(einrichtung::abgelehntText(W::EigenfirmaFehlt, W::EigenfirmaFehltZeile)));
    if (!firma) return firma.error();
    plan.Eigenfirma = partner[*firma];
    aus_ << einrichtung::eigenfirmaInfo(plan.Eigenfirma) << "\n";
    return basis::Ok();
  }

  // An entry that can never work is refused at once.
  Status eingabeUngueltig(const Error& fehler) {
    aus_ << "x  " << fehler.Text() << "\n\n";
    return Error::Kette(einrichtung::nichtsVeraendertText(fehler.Text()), fehler);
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
    return Error::Kette(std::string(W::NichtErreichbar), fehler);
  }

  Error abbruch() const {
    return Error::Kette(einrichtung::strgCText(geschrieben_), Error(basis::ErrAbgebrochen));
  }

  Status laufen(const Vorhaben& plan) {
    aus_ << "\n" << W::LaufNichtUnterbrechen << "\n\n";
    aus_.flush();
    // The database calls of a step run to their end; Ctrl+C stops between two steps.
    einrichtung::LaufErgebnis l = einrichtung::Laufen(
        ktx_, o_.Fassung,
        [this](const einrichtung::Meldung& m) {
          aus_ << einrichtung::zeileText(m, NL);
          aus_.flush();
        },
        plan, false);
    const Status& s = l.Status;
    const einrichtung::Bericht& bericht = l.Bericht;
    geschrieben_ = true;
    if (!s) {
      Error fehler = s.error();
      if (ktx_.Beendet() && fehler.Ist(basis::ErrAbgebrochen))
        fehler = Error::Kette(std::string(W::AngehaltenStrgC), fehler);
      aus_ << "\n"
           << (einrichtung::Angehalten(fehler) ? W::LaufAngehalten : W::LaufAbgebrochen)
           << "\n"
           << einrichtung::abbruchTextBauen(fehler, NL) << "\n";
      return fehler;
    }
    aus_ << "\n" << W::NurNochZertifikat << "\n\n";
    std::string abdruck = bericht.Abdruck;
    std::string pfad = bericht.CSRPfad;
    if (pfad.empty() && o_.AntragLesen) {
      // The request of an earlier run.
      if (auto a = o_.AntragLesen(); a) std::tie(pfad, abdruck) = *a;
    }
    zertifikatsText(pfad, abdruck);
    aus_ << "\n" << W::SobaldZertifikatDa << "\n";
    return basis::Ok();
  }

  void zertifikatsText(const std::string& pfad, const std::string& abdruck) {
    const std::string antrag = einrichtung::antragZeilen(pfad, nullptr, NL);
    aus_ << einrichtung::abdruckTextBauen(abdruck, antrag, NL);
  }

  // --- the certificate ---

  Status zertifikat() {
    aus_ << W::NurNochZertifikatAbgeschlossen << "\n\n";
    const std::string keinDienst = o_.KeinDienst ? o_.KeinDienst() : "";
    if (!keinDienst.empty()) aus_ << "!  " << keinDienst << "\n\n";
    if (o_.AntragLesen) {
      auto a = o_.AntragLesen();
      if (!a)
        aus_ << einrichtung::antragUnlesbarZeile(a.error()) << "\n\n";
      else
        zertifikatsText(a->first, a->second);
    }
    if (!o_.ZertifikatEinlegen) return Error(std::string(W::EinlegenNichtEingebaut));
    aus_ << "\n";
    auto pfad = frage(W::ZertifikatPfadFrage);
    if (!pfad) return pfad.error();
    const std::string datei(basis::TrimSpace(*pfad));
    if (datei.empty()) {
      aus_ << W::SpaeterErneutStarten << "\n";
      return basis::Ok();
    }
    if (Status s = o_.ZertifikatEinlegen(datei); !s)
      return Error::Kette(einrichtung::abgelehntText(W::ZertifikatAbgelehnt, s.error().Text()), s.error());
    geschrieben_ = true;
    aus_ << "\n" << einrichtung::zertifikatEingelegtZeile(datei) << "\n\n";

    bool laeuft = false;
    if (o_.DienstStarten && keinDienst.empty()) {
      auto starten = ja(fmt::format("{}{}", W::DienstStartenFrage, W::JaNein));
      if (!starten) return starten.error();
      if (*starten) {
        if (Status s = o_.DienstStarten(); s)
          laeuft = true;
        else
          aus_ << einrichtung::abgelehntText(W::DienstStartetNicht, s.error().Text()) << "\n";
      }
      aus_ << "\n";
    }
    aus_ << einrichtung::fertigTextBauen(laeuft, keinDienst.empty(), NL);
    return basis::Ok();
  }

  Status eingerichtet() {
    aus_ << einrichtung::eingerichtetText(o_.CertDatei, o_.KeinDienst ? o_.KeinDienst() : std::string(), NL);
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
