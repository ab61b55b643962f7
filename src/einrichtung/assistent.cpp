/*
 * Carries out the setup's slow steps as blocking functions that share no state: what one step
 * finds reaches the next through the plan the caller passes in. The two database steps each open
 * their own administrator connection and close it before returning, first to list the databases,
 * then to check the chosen one and collect roles and partners. Failures come back as values in the
 * result records, with the text for the face beside the error, so a caller can decide whether to
 * ask again.
 */
#include "einrichtung/assistent.h"

#include <utility>

#include "deployment/betreiber.h"
#include "einrichtung/netz.h"
#include "einrichtung/pruefung.h"
#include "einrichtung/sperre.h"
#include "einrichtung/texte.h"
#include "plattform/datei.h"

namespace vtro::einrichtung {

Seite Startseite(const Lage& lage) {
  switch (lage.Stufe) {
    case StufeOhneZertifikat:
      return Seite::Zertifikat;
    case StufeEingerichtet:
      return Seite::Installation;
    default:
      return Seite::Voraussetzungen;
  }
}

Vorhaben PlanAus(const Optionen& o) {
  Vorhaben plan;
  plan.Host = wort::VorgabeServer;
  plan.Port = wort::VorgabePort;
  plan.AdminBenutzer = wort::VorgabeBenutzer;
  plan.CloudURL = o.CloudURL;
  plan.KonfigPfad = o.KonfigPfad;
  plan.ProgrammAblegen = o.ProgrammAblegen;
  plan.DienstAnlegen = o.DienstAnlegen;
  plan.PluginOrdner = o.PluginOrdner;
  plan.CSRErzeugen = o.CSRErzeugen;
  return plan;
}

DatenbankListe DatenbankenListen(const basis::Kontext& ktx, const Vorhaben& plan, std::string_view zeilenende) {
  DatenbankListe r;
  // Fills the shared record and returns a copy of it. Here a connection string that cannot be
  // built also asks for the credentials again; DatenbankWaehlen leaves `Nochmal` false in that
  // case.
  auto nochmal = [&](const basis::Error& f) {
    r.FehlerText = verbindungFehlerText(f, zeilenende);
    r.Fehler = f;
    r.Nochmal = true;
    return r;
  };
  auto dsn = plan.VerwaltungsDSN();
  if (!dsn) return nochmal(dsn.error());
  auto e = db::Einrichter::OeffnenAlsAdmin(ktx, *dsn);
  if (!e) return nochmal(e.error());
  auto namen = (*e)->Datenbanken(ktx);
  (*e)->Close();
  // The connection stood, so the credentials are not asked for again in this branch or the next.
  if (!namen) {
    r.FehlerText = listeFehlerText(namen.error(), zeilenende);
    r.Fehler = namen.error();
  } else if (namen->empty()) {
    // An empty list counts as a failure, so without an error `Namen` holds at least one entry.
    r.FehlerText = keineDatenbankText(zeilenende);
    r.Fehler = basis::Error(std::string(wort::KeineDatenbankFehler));
  } else {
    r.Namen = std::move(*namen);
  }
  return r;
}

DatenbankWahl DatenbankWaehlen(const basis::Kontext& ktx, const Vorhaben& plan, std::string_view zeilenende) {
  DatenbankWahl r;
  auto dsn = plan.AdminDSN();
  if (!dsn) {
    r.FehlerText = datenbankFehlerText(dsn.error(), zeilenende);
    r.Fehler = dsn.error();
    return r;
  }
  auto e = db::Einrichter::OeffnenAlsAdmin(ktx, *dsn);
  if (!e) {
    r.FehlerText = datenbankFehlerText(e.error(), zeilenende);
    r.Fehler = e.error();
    r.Nochmal = true;
    return r;
  }
  r.Befunde = DatenbankPruefen(ktx, **e);
  // Added before the blocking test, so a blocking lock finding also keeps the lists below from
  // being read.
  r.Befunde.push_back(SperrePruefen(ktx, **e, plan));
  if (!Blockiert(r.Befunde)) {
    if (auto rollen = (*e)->LoginRollen(ktx); rollen) {
      // Set before filtering, so an empty list (no role left) stays distinct from no list (not
      // readable). For example, postgres, app and vtro_connector leave just app.
      r.Rollen.emplace();
      // The superuser is offered as the list's first entry of its own; the connector's own
      // role can never be the application's.
      for (auto& n : *rollen)
        if (n != "postgres" && n != "vtro_connector") r.Rollen->push_back(std::move(n));
    }
    // A failure here or in the next query leaves its field unset and does not set `FehlerText`;
    // the findings still count.
    if (auto wer = (*e)->KernEigentuemer(ktx); wer) r.Eigentuemer = std::move(*wer);
    if (auto p = (*e)->Tauschpartner(ktx); p) r.Partner = std::move(*p);
  }
  (*e)->Close();
  return r;
}

Befund CloudPruefen(std::string_view adresse, const Fristen& f) {
  NetzVorgaben v;
  v.caPem = std::string(deployment::BetreiberCA());
  v.waehlFrist = f.netzWaehlen;
  v.handshakeFrist = f.netzHandshake;
  const NetzErgebnis r = netzPruefen(adresse, v);
  return netzBefund(adresse, r.Anerkannt, r.Text);
}

LaufErgebnis Laufen(const basis::Kontext& anhalten, std::string_view fassung, const MeldungsEmpfaenger& melden,
                    const Vorhaben& plan, bool bereitlegen) {
  LaufErgebnis l;
  l.Status = Ausfuehren(basis::Kontext::Hintergrund(), anhalten, fassung, melden, plan, l.Bericht);
  // A failed copy is kept in `Kopie` and leaves the run's status a success; `Kopie` stays unset
  // when no copy was tried.
  if (bereitlegen && l.Status && !l.Bericht.CSRPfad.empty()) l.Kopie = AntragBereitlegen(l.Bericht.CSRPfad);
  return l;
}

basis::Ergebnis<std::string> AntragLesen(const std::string& pfad) {
  auto d = plattform::Oeffnen(pfad, plattform::Lesen);
  if (!d) return d.error();
  return d->Rest();
}

basis::Status AntragSchreiben(const std::string& ziel, const std::string& inhalt) {
  // Truncating matters when the target exists: a shorter request would otherwise keep the old
  // file's tail.
  auto d = plattform::Oeffnen(ziel, plattform::Schreiben | plattform::Anlegen | plattform::Kuerzen |
                                        plattform::Oeffentlich | plattform::NieVerweis);
  if (!d) return d.error();
  if (basis::Status w = d->Schreiben(inhalt); !w) return w;
  // The result of closing is passed on, so an error that shows only then still reaches the caller.
  return d->Schliessen();
}

}  // namespace vtro::einrichtung
