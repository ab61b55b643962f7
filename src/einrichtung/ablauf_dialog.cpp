// The setup as a dialogue (Ablauf::Durchgehen): the wizard's pages as questions and answers,
// for a server without a display. Answers come one per line; the password lives only in the
// plan in memory. Each action runs on the dialogue's thread.
#include <charconv>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "basis/text.h"
#include "einrichtung/ablauf.h"
#include "einrichtung/sperre.h"
#include "einrichtung/texte.h"
#include "geheim/geheim.h"
#include "plattform/konsole.h"

namespace vtro::einrichtung {

using basis::Ergebnis;
using basis::Error;
using basis::Status;
namespace W = wort;

namespace {

// The connection failed: back to the questions for server and password.
const basis::Sentinel ErrNochmal{W::VerbindungNochmal};

}  // namespace

class Ablauf::Gespraech {
 public:
  Gespraech(Ablauf& a, const basis::Kontext& ktx) : a_(a), s_(a.sicht_), o_(a.o_), zl_(a.zl_), ktx_(ktx) {}

  Status Fuehren() {
    aus(kopfText(o_.Fassung) + zl_ + zl_);
    if (!a_.lage_.Hinweis.empty()) {
      for (const auto& z : umbrechen(a_.lage_.Hinweis, RemedyBreite)) aus(z + zl_);
      aus(zl_);
    }
    const Seite start = Startseite(a_.lage_);
    if (start == Seite::Installation) return eingerichtet();
    // Without administrator rights the run would change the database and then fail at the
    // program's placement: refuse before anything is touched.
    if (!o_.Erhoeht) return Error(std::string(W::BrauchtAdministrator));
    if (start == Seite::Zertifikat) return zertifikat();
    return einrichten();
  }

 private:
  void aus(std::string_view text) { s_.Ausgeben(text); }
  void zeige(Seite s) {
    a_.aktuell_ = s;
    s_.SeiteZeigen(s);
  }

  // --- questions ---

  Ergebnis<std::string> frage(std::string_view text, bool verdeckt = false) {
    auto z = s_.Zeile(text, verdeckt);
    if (!z) {
      if (z.error().Ist(plattform::ErrEingabeZuEnde)) return Error::Kette(eingabeBeendetText(geschrieben_), z.error());
      if (z.error().Ist(basis::ErrAbgebrochen)) return Error::Kette(strgCText(geschrieben_), z.error());
      return z.error();
    }
    return z;
  }

  // An entry with a default shown in brackets; blanks around it are dropped.
  Ergebnis<std::string> feld(std::string_view name, std::string_view vorgabe) {
    auto z = frage(feldFrage(name, vorgabe));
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
      for (std::size_t i = 0; i < eintraege.size(); ++i) aus(listenZeile(i + 1, eintraege[i], zl_));
      auto z = frage(W::Nummer);
      if (!z) return z.error();
      const std::string_view s = basis::TrimSpace(*z);
      std::size_t n = 0;
      const auto [ende, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (!s.empty() && ec == std::errc() && ende == s.data() + s.size() && n >= 1 && n <= eintraege.size())
        return n - 1;
      aus((s.empty() ? fehlerZeile(leer.Text()) : nichtInListeText(s, eintraege.size())) + zl_);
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
      aus(std::string(W::JaOderNein) + zl_);
    }
  }

  // --- the full setup ---

  Status einrichten() {
    Vorhaben& plan = a_.vorhaben_;
    zeige(Seite::Zugang);
    aus(zugangHinweis(zl_) + zl_ + zl_);
    // A connection that fails leads back to these questions, the earlier answers as defaults.
    for (;;) {
      auto host = feld(W::FeldServer, plan.Host);
      if (!host) return host.error();
      if (Status s = hostPruefen(*host); !s) return eingabeUngueltig(s.error());
      auto port = feld(W::FeldPort, plan.Port);
      if (!port) return port.error();
      if (Status s = portPruefen(*port); !s) return eingabeUngueltig(s.error());
      auto benutzer = feld(W::FeldBenutzer, plan.AdminBenutzer);
      if (!benutzer) return benutzer.error();
      auto kennwort = frage(feldFrage(W::FeldKennwort), true);
      if (!kennwort) return kennwort.error();
      plan.Host = *host;
      plan.Port = *port;
      plan.AdminBenutzer = *benutzer;
      geheim::Merken(*kennwort);
      plan.AdminKennwort = std::move(*kennwort);
      aus(zl_);

      Status s = datenbankWaehlen(plan);
      if (s) break;
      if (!s.error().Ist(ErrNochmal)) return s;
      aus(std::string(W::ZugangNochmal) + zl_ + zl_);
    }

    zeige(Seite::Zusammenfassung);
    aus(zl_ + std::string(seitenTitel(Seite::Zusammenfassung)) + zl_ + zl_ +
        zusammenfassungText(plan, a_.lage_.Marke, zl_) + zl_ + std::string(W::NochNichtsVeraendert) + zl_);
    auto los = ja(W::JetztEinrichtenFrage);
    if (!los) return los.error();
    if (!*los) return Error(std::string(W::NichtGestartet));

    return laufen(plan);
  }

  // Connects, lists the databases, checks the chosen one and asks for role and own company.
  Status datenbankWaehlen(Vorhaben& plan) {
    const Error nichtGewaehlt(abgelehntText(W::NochNichtsGewaehlt, W::DatenbankWaehlen));
    DatenbankListe liste = DatenbankenListen(ktx_, plan, zl_);
    if (liste.Nochmal) return nochmal(liste.FehlerText);
    if (!liste.FehlerText.empty()) return blockiert(liste.FehlerText, *liste.Fehler);
    const std::vector<std::string>& namen = liste.Namen;
    aus(verbundenText(namen.size()) + zl_ + zl_ + std::string(W::DatenbankWahl) + zl_);
    auto nr = wahl(namen, nichtGewaehlt);
    if (!nr) return nr.error();
    plan.Datenbank = namen[*nr];
    aus(zl_);

    DatenbankWahl r = DatenbankWaehlen(ktx_, plan, zl_);
    if (r.Nochmal) return nochmal(r.FehlerText);
    if (!r.FehlerText.empty()) return blockiert(r.FehlerText, *r.Fehler);
    aus(befundeText(r.Befunde, zl_));
    if (ktx_.Beendet()) return abbruch();
    if (Blockiert(r.Befunde)) return Error(std::string(W::PruefungBlockiert));

    // Roles: the superuser first, then every login role for the application.
    std::vector<std::string> rollen{std::string(RolleSuperuser)};
    if (r.Rollen) rollen.insert(rollen.end(), r.Rollen->begin(), r.Rollen->end());
    std::vector<db::Partner> partner;
    if (r.Partner) partner = std::move(*r.Partner);
    if (ktx_.Beendet()) return abbruch();

    zeige(Seite::RolleUndEigenfirma);
    aus(rolleHinweis(zl_) + zl_ + zl_ + std::string(W::RolleFrage) + zl_);
    auto rolle = wahl(rollen, Error(abgelehntText(W::RolleFehlt, W::RolleFehltText)));
    if (!rolle) return rolle.error();
    plan.AppRolle = *rolle > 0 ? rollen[*rolle] : "postgres";

    aus(zl_ + eigenfirmaFrage(zl_) + zl_);
    std::vector<std::string> partnerTexte;
    for (const auto& p : partner) partnerTexte.push_back(partnerText(p));
    auto firma = wahl(partnerTexte, Error(abgelehntText(W::EigenfirmaFehlt, W::EigenfirmaFehltZeile)));
    if (!firma) return firma.error();
    plan.Eigenfirma = partner[*firma];
    aus(eigenfirmaInfo(plan.Eigenfirma) + zl_);
    return basis::Ok();
  }

  // An entry that can never work is refused at once.
  Status eingabeUngueltig(const Error& fehler) {
    aus(fehlerZeile(fehler.Text()) + zl_ + zl_);
    return Error::Kette(nichtsVeraendertText(fehler.Text()), fehler);
  }

  // Shows the text of a failed connection; the caller asks for the access data again.
  Status nochmal(const std::string& text) {
    aus(text + zl_ + zl_);
    if (ktx_.Beendet()) return abbruch();
    return Error(ErrNochmal);
  }

  // Shows the text of a refused connection step and ends with a short error.
  Status blockiert(const std::string& text, const Error& fehler) {
    aus(text + zl_ + zl_);
    if (ktx_.Beendet()) return abbruch();
    return Error::Kette(std::string(W::NichtErreichbar), fehler);
  }

  Error abbruch() const { return Error::Kette(strgCText(geschrieben_), Error(basis::ErrAbgebrochen)); }

  Status laufen(const Vorhaben& plan) {
    zeige(Seite::Lauf);
    aus(zl_ + std::string(W::LaufNichtUnterbrechen) + zl_ + zl_);
    // The database calls of a step run to their end; Ctrl+C stops between two steps.
    LaufErgebnis l = Laufen(
        ktx_, o_.Fassung, [this](const Meldung& m) { aus(zeileText(m, zl_)); }, plan, false);
    a_.lage_.Marke = l.Bericht.Marke;
    // The password is no longer needed: no way leads back to the credentials.
    a_.vorhaben_.AdminKennwort.clear();
    geschrieben_ = true;
    if (!l.Status) {
      Error fehler = l.Status.error();
      if (ktx_.Beendet() && fehler.Ist(basis::ErrAbgebrochen))
        fehler = Error::Kette(std::string(W::AngehaltenStrgC), fehler);
      aus(zl_ + std::string(Angehalten(fehler) ? W::LaufAngehalten : W::LaufAbgebrochen) + zl_ +
          abbruchTextBauen(fehler, zl_) + zl_);
      a_.fehler_ = fehler;
      return fehler;
    }
    aus(zl_ + std::string(W::NurNochZertifikat) + zl_ + zl_);
    std::string abdruck = l.Bericht.Abdruck;
    std::string pfad = l.Bericht.CSRPfad;
    if (pfad.empty() && o_.AntragLesen) {
      // The request of an earlier run.
      if (auto a = o_.AntragLesen(); a) std::tie(pfad, abdruck) = *a;
    }
    a_.csrPfad_ = pfad;
    zeige(Seite::Zertifikat);
    aus(abdruckTextBauen(abdruck, antragZeilen(pfad, nullptr, zl_), zl_));
    aus(zl_ + std::string(W::SobaldZertifikatDa) + zl_);
    return basis::Ok();
  }

  // --- the certificate ---

  Status zertifikat() {
    zeige(Seite::Zertifikat);
    aus(std::string(W::NurNochZertifikatAbgeschlossen) + zl_ + zl_);
    const std::string keinDienst = o_.KeinDienst ? o_.KeinDienst() : "";
    if (!keinDienst.empty()) aus(hinweisZeile(keinDienst) + zl_ + zl_);
    if (o_.AntragLesen) {
      auto a = o_.AntragLesen();
      if (!a)
        aus(antragUnlesbarZeile(a.error()) + zl_ + zl_);
      else
        aus(abdruckTextBauen(a->second, antragZeilen(a->first, nullptr, zl_), zl_));
    }
    if (!o_.ZertifikatEinlegen) return Error(std::string(W::EinlegenNichtEingebaut));
    aus(zl_);
    auto pfad = frage(W::ZertifikatPfadFrage);
    if (!pfad) return pfad.error();
    const std::string datei(basis::TrimSpace(*pfad));
    if (datei.empty()) {
      aus(std::string(W::SpaeterErneutStarten) + zl_);
      return basis::Ok();
    }
    if (Status s = o_.ZertifikatEinlegen(datei); !s)
      return Error::Kette(abgelehntText(W::ZertifikatAbgelehnt, s.error().Text()), s.error());
    geschrieben_ = true;
    aus(zl_ + zertifikatEingelegtZeile(datei) + zl_ + zl_);

    bool laeuft = false;
    if (o_.DienstStarten && keinDienst.empty()) {
      auto starten = ja(std::string(W::DienstStartenFrage) + std::string(W::JaNein));
      if (!starten) return starten.error();
      if (*starten) {
        if (Status s = o_.DienstStarten(); s)
          laeuft = true;
        else
          aus(abgelehntText(W::DienstStartetNicht, s.error().Text()) + zl_);
      }
      aus(zl_);
    }
    zeige(Seite::Fertig);
    aus(fertigTextBauen(laeuft, keinDienst.empty(), zl_));
    return basis::Ok();
  }

  Status eingerichtet() {
    zeige(Seite::Installation);
    aus(eingerichtetText(o_.CertDatei, o_.KeinDienst ? o_.KeinDienst() : std::string(), zl_));
    return basis::Ok();
  }

  Ablauf& a_;
  Sicht& s_;
  const Optionen& o_;
  const std::string& zl_;
  const basis::Kontext& ktx_;
  bool geschrieben_ = false;  // the setup changed something: an abort no longer says "nothing changed"
};

Status Ablauf::Durchgehen(const basis::Kontext& ktx) {
  Gespraech g(*this, ktx);
  return g.Fuehren();
}

}  // namespace vtro::einrichtung
