/*
 * Steers the setup window from page to page, from the prerequisites through database access, role
 * and summary to the run, the certificate and the end. The view's calls read the fields through
 * sicht_, collect the choices in vorhaben_ and hand slow work to a worker, whose answer comes back
 * through zustellen_ and updates the view. arbeiter_ carries the database, run, file and service
 * work one job at a time, while netz_ does just the cloud check. Beginnen has to follow the
 * constructor to show the first page. Closing depends on what is still at work: a setup run is
 * halted between steps, other work is cancelled, and the view closes afterwards.
 */
#include "einrichtung/ablauf.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "basis/text.h"
#include "einrichtung/sperre.h"
#include "einrichtung/texte.h"
#include "geheim/geheim.h"

namespace vtro::einrichtung {

using basis::Error;
using basis::Status;
using E = Element;

namespace {

// Runs a handler of a worker's answer; an exception becomes the panic.
template <class F>
void geschuetzt(Ablauf& a, F&& f) {
  // Answers are handled in the view's thread, and an exception must not escape into its event
  // loop. It is turned into Panik, which reports it and closes.
  try {
    f();
  } catch (const std::exception& e) {
    a.Panik(e.what());
  } catch (...) {
    a.Panik(std::string(wort::UnbekannteAusnahme));
  }
}

}  // namespace

// Gathers the present state and the plan from the options but does not touch the view; that waits
// for Beginnen.
Ablauf::Ablauf(Optionen o, Fristen fristen, Sicht& sicht, Zustellung zustellen, std::string zeilenende)
    : o_(std::move(o)),
      fristen_(fristen),
      sicht_(sicht),
      zustellen_(std::move(zustellen)),
      zl_(std::move(zeilenende)) {
  // Both workers report an exception through this function, which holds a bare `this`. They must
  // therefore not outlive this object, which the destructor ensures by ending them first.
  auto p = [this](const std::string& wert) { Panik(wert); };
  arbeiter_ = std::make_unique<Arbeiter>(zustellen_, p);
  netz_ = std::make_unique<Arbeiter>(zustellen_, p);
  lage_ = Ermitteln(o_.KonfigPfad, o_.CertDatei);
  vorhaben_ = PlanAus(o_);
}

Ablauf::~Ablauf() {
  *lebt_ = false;
  // A setup run stops after its step; every other action is cancelled. Both threads end here.
  if (laufAnhalten_) (*laufAnhalten_)();
  // A run is left out on purpose: it has been asked to halt above and is to finish its current
  // step rather than break off inside it.
  if (!laufAktiv_) arbeiter_->Abbrechen();
  netz_->Abbrechen();
  // The workers end while the other members still exist, since their jobs may use them until the
  // last moment. Callbacks still queued afterwards find lebt_ false and do nothing.
  arbeiter_.reset();
  netz_.reset();
}

// The state page does its own work outside the two workers, so the view has to be asked as well;
// closing must wait for all three.
bool Ablauf::Beschaeftigt() const {
  return arbeiter_->Laeuft() || netz_->Laeuft() || sicht_.ZustandBeschaeftigt();
}

void Ablauf::Beginnen() {
  sicht_.TextSetzen(E::Host, vorhaben_.Host);
  sicht_.TextSetzen(E::Port, vorhaben_.Port);
  sicht_.TextSetzen(E::Benutzer, vorhaben_.AdminBenutzer);
  // The state found on the machine decides where to start, so a setup that was partly done resumes
  // at the certificate or the installation page instead of asking everything again.
  switch (Startseite(lage_)) {
    case Seite::Zertifikat:
      if (o_.AntragLesen) {
        auto a = o_.AntragLesen();
        // An unreadable request does not stop the page: the reason goes into the fingerprint
        // field. A successful read with an empty path means there is no request, and the field is
        // left alone.
        if (!a) {
          sicht_.TextSetzen(E::Abdruck, antragUnlesbarFeld(a.error(), zl_));
        } else if (!a->first.empty()) {
          csrPfad_ = a->first;
          abdruckFuellen(a->second, a->first);
        }
      }
      zeige(Seite::Zertifikat);
      break;
    case Seite::Installation:
      zeige(Seite::Installation);
      break;
    default:
      zeige(Seite::Voraussetzungen);
      voraussetzungenZeigen();
      netzPruefen();
  }
}

// --- navigation ---

void Ablauf::zeige(Seite s) {
  // Sets up what depends on the page alone. For page Zugang it leaves the state of "Weiter" open,
  // because that depends on the chosen database; callers have to set it after this call.
  aktuell_ = s;
  sicht_.SeiteZeigen(s);
  sicht_.TextSetzen(E::Kopfzeile, seitenTitel(s));
  sicht_.Freigeben(E::Zurueck, s == Seite::RolleUndEigenfirma || s == Seite::Zusammenfassung);
  sicht_.Sichtbar(E::Weiter, s == Seite::Voraussetzungen || s == Seite::Zugang || s == Seite::RolleUndEigenfirma);
  sicht_.TextSetzen(E::Weiter, wort::Weiter);
  if (s == Seite::Voraussetzungen) sicht_.Freigeben(E::Weiter, o_.Erhoeht);
  if (s == Seite::RolleUndEigenfirma) sicht_.Freigeben(E::Weiter, true);
}

void Ablauf::Weiter() {
  switch (aktuell_) {
    case Seite::Voraussetzungen:
      // Checked again although the button is already disabled without elevated rights, so that no
      // other way of triggering it gets past this page.
      if (!o_.Erhoeht) return;
      zeige(Seite::Zugang);
      // Must come after zeige(). Coming forward with a database already chosen leaves the button
      // enabled; otherwise it waits for DatenbankGewaehlt.
      sicht_.Freigeben(E::Weiter, !vorhaben_.Datenbank.empty());
      break;
    case Seite::Zugang:
      if (vorhaben_.Datenbank.empty()) {
        sicht_.Melden(Box::Warnung, wort::NochNichtsGewaehlt, wort::ErstVerbinden);
        return;
      }
      zeige(Seite::RolleUndEigenfirma);
      break;
    case Seite::RolleUndEigenfirma:
      // On a missing choice the method has already told the user, and the page stays. The summary
      // is built only after the choices are in the plan.
      if (!rolleUndEigenfirmaUebernehmen()) return;
      sicht_.TextSetzen(E::Zusammenfassung, zusammenfassungText(vorhaben_, lage_.Marke, zl_));
      zeige(Seite::Zusammenfassung);
      break;
    default:
      break;
  }
}

void Ablauf::Zurueck() {
  // Only these two pages have a way back; on the others the call does nothing. The choices in
  // vorhaben_ are kept.
  if (aktuell_ == Seite::RolleUndEigenfirma) {
    zeige(Seite::Zugang);
    sicht_.Freigeben(E::Weiter, !vorhaben_.Datenbank.empty());
  } else if (aktuell_ == Seite::Zusammenfassung) {
    zeige(Seite::RolleUndEigenfirma);
  }
}

// --- page Voraussetzungen ---

void Ablauf::voraussetzungenZeigen() {
  // Called once before the network check has answered and again afterwards, so the list appears at
  // once and its cloud entry is filled in later.
  sicht_.TextSetzen(E::RechnerListe,
                    befundeText(voraussetzungenBefunde(o_.Erhoeht, lage_, netzBefund_, o_.CloudURL), zl_));
}

void Ablauf::netzPruefen() {
  // Copied for the worker, so that its thread does not read members the view's thread may use
  // meanwhile.
  const std::string adresse = o_.CloudURL;
  const Fristen f = fristen_;
  netz_->Starten<Befund>([adresse, f](const basis::Kontext&) { return CloudPruefen(adresse, f); },
                         [this](Befund b) {
                           geschuetzt(*this, [&] {
                             // Only a hint: an unreachable cloud does not stop the setup.
                             netzBefund_ = std::move(b);
                             voraussetzungenZeigen();
                           });
                         });
}

// --- page Zugang ---

void Ablauf::zugangAusFeldern() {
  vorhaben_.Host = std::string(basis::TrimSpace(sicht_.Eingabe(E::Host)));
  vorhaben_.Port = std::string(basis::TrimSpace(sicht_.Eingabe(E::Port)));
  vorhaben_.AdminBenutzer = std::string(basis::TrimSpace(sicht_.Eingabe(E::Benutzer)));
  // Not trimmed like the other fields, because spaces can belong to a password.
  vorhaben_.AdminKennwort = sicht_.Eingabe(E::Kennwort);
  // Registered before a copy of the plan reaches a worker, and thus before an error text from the
  // database work can arise.
  geheim::Merken(vorhaben_.AdminKennwort);
}

void Ablauf::zugangSperren(bool gesperrt, const std::string& text) {
  // Unlocking does not enable "Weiter"; the caller does so once the answer allows it. "Zurueck" is
  // in the list but is disabled again at the end either way.
  for (E e : {E::Host, E::Port, E::Benutzer, E::Kennwort, E::Verbinden, E::DatenbankWahl, E::Zurueck})
    sicht_.Freigeben(e, !gesperrt);
  if (gesperrt) {
    sicht_.Freigeben(E::Weiter, false);
    sicht_.TextSetzen(E::DatenbankMeldung, text);
  }
  sicht_.Freigeben(E::Zurueck, false);  // page Zugang has no way back
}

void Ablauf::Verbinden() {
  if (arbeiter_->Laeuft()) return;
  zugangAusFeldern();
  // New credentials may lead to another server, so the earlier database and list are dropped
  // before the connection is tried. If it fails, no old choice is left to go on with.
  vorhaben_.Datenbank.clear();
  datenbanken_.clear();
  sicht_.ListeSetzen(E::DatenbankWahl, {});
  sicht_.Freigeben(E::Weiter, false);
  // Gives the request a number that its answer carries along; raising it makes answers to earlier
  // requests recognisable.
  const unsigned nr = ++anfrage_;
  // The worker gets a copy of the plan, since the view's thread goes on changing vorhaben_.
  const Vorhaben plan = vorhaben_;
  zugangSperren(true, verbindungLaeuftText(plan.Host, plan.Port));
  arbeiter_->Starten<DatenbankListe>(
      [plan, zl = zl_](const basis::Kontext& ktx) { return DatenbankenListen(ktx, plan, zl); },
      [this, nr](DatenbankListe r) {
        // An answer to an earlier request is dropped before it touches the page; locking and
        // unlocking then belong to the newer one.
        if (nr != anfrage_) return;
        geschuetzt(*this, [&] {
          zugangSperren(false, "");
          if (!r.FehlerText.empty()) {
            sicht_.TextSetzen(E::DatenbankMeldung, r.FehlerText);
            return;
          }
          datenbanken_ = std::move(r.Namen);
          sicht_.ListeSetzen(E::DatenbankWahl, datenbanken_);
          sicht_.TextSetzen(E::DatenbankMeldung, verbundenText(datenbanken_.size()));
        });
      },
      fristen_.datenbank);
}

void Ablauf::DatenbankGewaehlt(int index) {
  // The negative index of an empty selection is caught before the cast, which would turn it into a
  // huge number. While a job is running, a selection is ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= datenbanken_.size() || arbeiter_->Laeuft()) return;
  const std::string name = datenbanken_[static_cast<std::size_t>(index)];
  if (name.empty()) return;
  // The fields are read again, so the check uses the credentials as they stand now and not those
  // of the earlier connection.
  zugangAusFeldern();
  vorhaben_.Datenbank = name;
  sicht_.Freigeben(E::Weiter, false);
  const unsigned nr = ++anfrage_;
  const Vorhaben plan = vorhaben_;
  zugangSperren(true, pruefungLaeuftText(name));
  arbeiter_->Starten<DatenbankWahl>(
      [plan, zl = zl_](const basis::Kontext& ktx) { return DatenbankWaehlen(ktx, plan, zl); },
      [this, nr](DatenbankWahl r) {
        if (nr != anfrage_) return;
        geschuetzt(*this, [&] {
          zugangSperren(false, "");
          if (!r.FehlerText.empty()) {
            sicht_.TextSetzen(E::DatenbankMeldung, r.FehlerText);
            sicht_.Freigeben(E::Weiter, false);
            return;
          }
          sicht_.TextSetzen(E::DatenbankMeldung, befundeText(r.Befunde, zl_));
          // A finding that blocks also removes the database from the plan. Weiter() tests for
          // exactly that, so the page cannot be left by way of this database.
          if (Blockiert(r.Befunde)) {
            vorhaben_.Datenbank.clear();
            sicht_.Freigeben(E::Weiter, false);
            return;
          }
          // Nothing is preselected: a click-through must not pick the superuser or a company.
          rollen_ = r.Rollen ? std::move(*r.Rollen) : std::vector<std::string>{};
          // The superuser takes row 0 of the list, so row i+1 shows rollen_[i].
          // rolleUndEigenfirmaUebernehmen undoes this shift.
          std::vector<std::string> anzeige{std::string(RolleSuperuser)};
          for (const auto& n : rollen_) anzeige.push_back(rolleAnzeige(n, r.Eigentuemer));
          sicht_.ListeSetzen(E::RolleWahl, anzeige);
          if (r.Partner) {
            partner_ = std::move(*r.Partner);
            // Texts and partner_ are filled in the same order, because the chosen row is later
            // used directly as the index into partner_.
            std::vector<std::string> texte;
            for (const auto& p : partner_) texte.push_back(partnerText(p));
            sicht_.ListeSetzen(E::EigenfirmaWahl, texte);
            sicht_.TextSetzen(E::EigenfirmaInfo, "");
          }
          // Enabled last, after both lists for the next page are filled.
          sicht_.Freigeben(E::Weiter, true);
        });
      },
      fristen_.datenbank);
}

// --- page RolleUndEigenfirma ---

void Ablauf::EigenfirmaGewaehlt(int index) {
  // A cleared selection arrives as a negative index and empties the info text, so that it does not
  // go on describing the previous company.
  if (index < 0 || static_cast<std::size_t>(index) >= partner_.size()) {
    sicht_.TextSetzen(E::EigenfirmaInfo, "");
    return;
  }
  sicht_.TextSetzen(E::EigenfirmaInfo, eigenfirmaInfo(partner_[static_cast<std::size_t>(index)]));
}

bool Ablauf::rolleUndEigenfirmaUebernehmen() {
  const int rolle = sicht_.Gewaehlt(E::RolleWahl);
  // Equality with the size is allowed here because of the extra superuser row. With two roles the
  // rows 0, 1 and 2 are valid, and row 2 stands for rollen_[1].
  if (rolle < 0 || static_cast<std::size_t>(rolle) > rollen_.size()) {
    sicht_.Melden(Box::Warnung, wort::RolleFehlt, wort::RolleFehltText);
    return false;
  }
  vorhaben_.AppRolle = rolle > 0 ? rollen_[static_cast<std::size_t>(rolle) - 1] : "postgres";
  const int firma = sicht_.Gewaehlt(E::EigenfirmaWahl);
  // This list has no extra row, so an index equal to the size is already out of range.
  if (firma < 0 || static_cast<std::size_t>(firma) >= partner_.size()) {
    sicht_.Melden(Box::Warnung, wort::EigenfirmaFehlt, wort::EigenfirmaFehltBox);
    return false;
  }
  vorhaben_.Eigenfirma = partner_[static_cast<std::size_t>(firma)];
  return true;
}

// --- pages Zusammenfassung and Lauf ---

void Ablauf::Einrichten() {
  // Keeps a second click from starting another run while the first is still going.
  if (laufAktiv_ || arbeiter_->Laeuft()) return;
  sicht_.Freigeben(E::Einrichten, false);
  sicht_.TextSetzen(E::Bericht, "");
  sicht_.Fortschritt(0);
  sicht_.TextSetzen(E::BalkenText, wort::LaufFensterOffen);
  zeige(Seite::Lauf);
  sicht_.Freigeben(E::Zurueck, false);
  // Has to be copied before the password is cleared below, otherwise the run would start without
  // one.
  Vorhaben plan = vorhaben_;
  // No way leads back to the credentials: the password stays only in the run's copy.
  sicht_.TextSetzen(E::Kennwort, "");
  vorhaben_.AdminKennwort.clear();
  // The run's database calls are never cancelled; closing the view stops it between steps.
  auto [anhalten, abbrecher] = basis::Kontext::Hintergrund().MitAbbruch();
  laufAnhalten_ = abbrecher;
  // Set before the start, so that a close request arriving from now on takes the path that asks
  // first and halts between steps.
  laufAktiv_ = true;
  // The job ignores the context given by the worker and passes on `anhalten` instead. Cancelling
  // the worker would thus not reach the run; laufAnhalten_ does.
  arbeiter_->Starten<LaufErgebnis>(
      [this, plan = std::move(plan), anhalten, fassung = o_.Fassung, zl = zl_, zustellen = zustellen_,
       lebt = lebt_](const basis::Kontext&) {
        return Laufen(
            anhalten, fassung,
            [this, zl, zustellen, lebt](const Meldung& m) {
              // Handed to the view's thread; lines and the final result arrive in that order.
              zustellen([this, lebt, z = zeileText(m, zl), nummer = m.Nummer] {
                if (*lebt) zeileAnhaengen(z, nummer);
              });
            },
            plan, true);
      },
      [this](LaufErgebnis l) { geschuetzt(*this, [&] { laufFertig(std::move(l)); }); });
}

void Ablauf::zeileAnhaengen(const std::string& zeile, int nummer) {
  sicht_.Fortschritt(nummer);
  sicht_.TextAnhaengen(E::Bericht, zeile);
}

void Ablauf::laufFertig(LaufErgebnis l) {
  lage_.Marke = l.Bericht.Marke;
  // Cleared before anything is shown: from here on a close request no longer asks whether to halt.
  laufAktiv_ = false;
  // Taken over on failure too, so the path reflects what this run reported and not an earlier one.
  csrPfad_ = l.Bericht.CSRPfad;
  if (!l.Status) {
    Error fehler = l.Status.error();
    // The explanation is put in front only if the user asked for the halt and the run really ended
    // because of it. An ordinary error that happens after the request keeps its own text.
    if (anhaltenGewuenscht_ && fehler.Ist(basis::ErrAbgebrochen))
      fehler = Error::Kette(std::string(wort::AngehaltenFenster), fehler);
    // The page's title says "läuft" only while the run does.
    const bool angehalten = Angehalten(fehler);
    sicht_.TextSetzen(E::Kopfzeile, angehalten ? wort::TitelAngehalten : wort::TitelAbgebrochen);
    sicht_.TextSetzen(E::BalkenText, angehalten ? wort::LaufAngehalten : wort::LaufAbgebrochen);
    sicht_.TextAnhaengen(E::Bericht, abbruchTextBauen(fehler, zl_));
    sicht_.TextSetzen(E::WeiterLauf, wort::Schliessen);
    sicht_.Freigeben(E::WeiterLauf, true);
    // Remembered so that WeiterNachLauf closes the view instead of going to the certificate page;
    // the button has been relabelled to match.
    fehler_ = fehler;
    return;
  }
  sicht_.Fortschritt(8);
  sicht_.TextSetzen(E::Kopfzeile, wort::TitelAbgeschlossen);
  sicht_.TextSetzen(E::BalkenText, wort::NurNochZertifikat);
  // The copy of the request was already made by the run on the worker. Handing it over spares the
  // view's thread the file work.
  abdruckFuellen(l.Bericht.Abdruck, l.Bericht.CSRPfad, std::move(l.Kopie));
  // Without a path there is nothing to save, so the button is not offered.
  sicht_.Sichtbar(E::AntragLauf, !csrPfad_.empty());
  sicht_.Freigeben(E::WeiterLauf, true);
}

void Ablauf::WeiterNachLauf() {
  if (fehler_)
    sicht_.Schliessen();
  else
    zeige(Seite::Zertifikat);
}

// --- page Zertifikat ---

void Ablauf::abdruckFuellen(const std::string& abdruck, const std::string& csrPfad,
                            std::optional<basis::Ergebnis<std::string>> gemacht) {
  // Stays empty when there is no request path; the text is then built from the fingerprint alone.
  std::string antrag;
  if (!csrPfad.empty()) {
    // After a run the copy was made on the worker; at the start (before the view shows) here.
    auto kopie = gemacht ? std::move(*gemacht) : AntragBereitlegen(csrPfad);
    antrag = antragZeilen(csrPfad, &kopie, zl_);
  }
  sicht_.TextSetzen(E::Abdruck, abdruckTextBauen(abdruck, antrag, zl_));
}

// Locks the file buttons of both pages that offer the request while `text` is shown, and unlocks
// them when it is empty. Each start with a text needs a later call with "", or the buttons stay
// disabled.
void Ablauf::dateiarbeit(std::string_view text) {
  const bool laeuft = !text.empty();
  for (E e : {E::AntragLauf, E::AntragZertifikat, E::Zertifikat, E::Spaeter}) sicht_.Freigeben(e, !laeuft);
  // Page Lauf offers the request only after the run: "Weiter" is free again afterwards.
  if (aktuell_ == Seite::Lauf) sicht_.Freigeben(E::WeiterLauf, !laeuft);
  sicht_.TextSetzen(E::ZertStatus, text);
  sicht_.TextSetzen(E::AntragStatusLauf, text);
}

// The request is read on the worker, the target is chosen by the user, and written on the
// worker again.
void Ablauf::AntragSpeichern() {
  if (arbeiter_->Laeuft()) return;
  // The path comes from Beginnen when a request already existed, or from laufFertig after a run.
  if (csrPfad_.empty()) {
    sicht_.Melden(Box::Warnung, wort::NochKeinAntrag, wort::NochKeinAntragText);
    return;
  }
  dateiarbeit(wort::AntragWirdGelesen);
  arbeiter_->Starten<basis::Ergebnis<std::string>>(
      [quelle = csrPfad_](const basis::Kontext&) { return AntragLesen(quelle); },
      [this](basis::Ergebnis<std::string> inhalt) {
        geschuetzt(*this, [&] {
          // Unlocked before the message or the file dialog opens, so that every way out of this
          // handler leaves the page usable.
          dateiarbeit("");
          if (!inhalt) {
            sicht_.Melden(Box::Warnung, wort::AntragNichtLesbar, inhalt.error().Text());
            return;
          }
          antragSchreiben(std::move(*inhalt));
        });
      });
}

void Ablauf::antragSchreiben(std::string inhalt) {
  auto gewaehlt = sicht_.DateiWaehlen(Dateiwahl::AntragSpeichern, wort::AntragSpeichernTitel, wort::AntragFilter,
                                      std::filesystem::path(csrPfad_).filename().string());
  // Cancelling the dialog needs no clean-up, because the page was unlocked before it opened and is
  // locked again only below.
  if (!gewaehlt) return;
  dateiarbeit(wort::AntragWirdGespeichert);
  // The target is copied twice: once for the worker that writes and once for the message in the
  // view's thread.
  arbeiter_->Starten<Status>(
      [ziel = *gewaehlt, inhalt = std::move(inhalt)](const basis::Kontext&) { return AntragSchreiben(ziel, inhalt); },
      [this, ziel = *gewaehlt](Status s) {
        geschuetzt(*this, [&] {
          dateiarbeit("");
          if (!s) {
            sicht_.Melden(Box::Warnung, wort::AntragNichtSpeicherbar, s.error().Text());
            return;
          }
          sicht_.Melden(Box::Information, wort::AntragGespeichert, antragGespeichertText(ziel));
        });
      });
}

// The chosen file is checked and placed on the worker.
void Ablauf::ZertifikatEinlegen() {
  if (arbeiter_->Laeuft()) return;
  // The function is optional and may be empty; calling an empty std::function would throw.
  if (!o_.ZertifikatEinlegen) {
    sicht_.Melden(Box::Warnung, wort::NichtMoeglich, wort::EinlegenNichtEingebaut);
    return;
  }
  auto gewaehlt =
      sicht_.DateiWaehlen(Dateiwahl::ZertifikatOeffnen, wort::ZertifikatWaehlen, wort::ZertifikatFilter, "");
  if (!gewaehlt) return;
  dateiarbeit(wort::ZertifikatWirdEingelegt);
  // Takes a copy of the function, so the worker does not reach into o_ from its own thread.
  arbeiter_->Starten<Status>([einlegen = o_.ZertifikatEinlegen, pfad = *gewaehlt](
                                 const basis::Kontext&) { return einlegen(pfad); },
                             [this, pfad = *gewaehlt](Status s) {
                               geschuetzt(*this, [&] {
                                 dateiarbeit("");
                                 if (!s) {
                                   sicht_.Melden(Box::Warnung, wort::ZertifikatAbgelehnt, s.error().Text());
                                   return;
                                 }
                                 zertifikatEingelegt(pfad);
                               });
                             });
}

void Ablauf::zertifikatEingelegt(const std::string& pfad) {
  sicht_.TextAnhaengen(E::Abdruck, zertifikatEingelegtFeld(pfad, zl_));
  // Without a way to start the service, the question would lead nowhere; the final page then shows
  // it as not started. Answering no ends the same way.
  if (!o_.DienstStarten) {
    zeigeFertig(false);
    return;
  }
  if (!sicht_.Fragen(Frage::DienstStarten, wort::DienstStartenTitel, wort::DienstStartenFrage)) {
    zeigeFertig(false);
    return;
  }
  dienstStarten();
}

void Ablauf::dienstStarten() {
  // Only the certificate page is open at this point, so its buttons are locked directly instead of
  // through dateiarbeit(), which also serves page Lauf.
  for (E e : {E::AntragZertifikat, E::Zertifikat, E::Spaeter}) sicht_.Freigeben(e, false);
  sicht_.TextSetzen(E::ZertStatus, wort::DienstWirdGestartet);
  arbeiter_->Starten<Status>([starten = o_.DienstStarten](const basis::Kontext&) { return starten(); },
                             [this](Status s) {
                               geschuetzt(*this, [&] {
                                 sicht_.TextSetzen(E::ZertStatus, "");
                                 for (E e : {E::AntragZertifikat, E::Zertifikat, E::Spaeter})
                                   sicht_.Freigeben(e, true);
                                 if (!s) {
                                   // A failed start does not undo the certificate: the setup still
                                   // reaches the final page, which then says the service is not
                                   // running.
                                   sicht_.Melden(Box::Warnung, wort::DienstStartetNicht, s.error().Text());
                                   zeigeFertig(false);
                                   return;
                                 }
                                 zeigeFertig(true);
                               });
                             });
}

void Ablauf::zeigeFertig(bool laeuft) {
  // KeinDienst returns a reason why there is no service. An empty text, or no such function at
  // all, counts as the service being there.
  const bool dienstDa = !o_.KeinDienst || o_.KeinDienst().empty();
  sicht_.TextSetzen(E::FertigText, fertigTextBauen(laeuft, dienstDa, zl_));
  zeige(Seite::Fertig);
}

// --- panic and closing ---

void Ablauf::nachEndeSchliessen(Arbeiter& a) {
  // lebt_ is captured as its own copy and can still be read after this object is gone; `this` is
  // used only if it says true.
  a.NachEnde([this, lebt = lebt_] {
    if (*lebt) sicht_.Schliessen();
  });
}

void Ablauf::Panik(const std::string& wert) {
  fehler_ = Error(panikFehler(wert));
  sicht_.Melden(Box::Kritisch, wort::PanikTitel, panikText(wert));
  // A run that threw has ended; one still at work stops after its step before the view closes.
  laufAktiv_ = laufAktiv_ && arbeiter_->Laeuft();
  if (laufAnhalten_) (*laufAnhalten_)();
  // Counts as a halt already requested, so Schliessen() does not ask the user again while the step
  // finishes.
  anhaltenGewuenscht_ = laufAktiv_;
  if (laufAktiv_) {
    nachEndeSchliessen(*arbeiter_);
    return;
  }
  sicht_.Schliessen();
}

// Returns true only when nothing is at work and the view may close at once. In the other cases it
// answers false, and the view is closed by a later sicht_.Schliessen().
bool Ablauf::Schliessen() {
  if (laufAktiv_) {
    // The halt is already under way; asking again would also register a second callback for the
    // end.
    if (anhaltenGewuenscht_) return false;
    if (!sicht_.Fragen(Frage::Anhalten, wort::AnhaltenTitel, wort::AnhaltenFrage)) return false;
    if (!laufAktiv_) {  // the run ended while the question was open
      sicht_.Schliessen();
      // False although the view is closing: the call above has already seen to it, so the caller
      // must not do it a second time.
      return false;
    }
    anhaltenGewuenscht_ = true;
    if (laufAnhalten_) (*laufAnhalten_)();
    sicht_.TextSetzen(E::BalkenText, wort::HaeltNachSchrittAn);
    nachEndeSchliessen(*arbeiter_);
    return false;
  }
  if (Beschaeftigt()) {
    // A database action, the network check or the state page's repair: cancelled; the view
    // closes once all have ended.
    if (schliessenWartet_) return false;
    schliessenWartet_ = true;
    sicht_.ZustandAbbrechen();
    arbeiter_->Abbrechen();
    netz_->Abbrechen();
    // Registered with both workers because either may end last. The first to end still finds the
    // other busy and does nothing; the last one closes the view.
    auto danach = [this, lebt = lebt_] {
      if (*lebt && !Beschaeftigt()) sicht_.Schliessen();
    };
    arbeiter_->NachEnde(danach);
    netz_->NachEnde(danach);
    return false;
  }
  return true;
}

void Ablauf::ZustandFertig() {
  // The counterpart for the state page, whose work has no callback in the two workers. If it ends
  // last, this call closes the view.
  if (schliessenWartet_ && !Beschaeftigt()) sicht_.Schliessen();
}

}  // namespace vtro::einrichtung
