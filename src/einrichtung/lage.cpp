/*
 * Works out how far the setup has come from the certificate, the mark and the configuration, in
 * that order; the first that settles the stage wins.
 */
#include <utility>

#include "config/config.h"
#include "einrichtung/marke.h"
#include "plattform/datei.h"

namespace vtro::einrichtung {

Lage Ermitteln(const std::string& konfigPfad, const std::string& zertPfad, const plattform::Plattform& p) {
  Lage lage;
  if (auto m = MarkeLaden(MarkePfad(konfigPfad)); m)
    lage.Marke = std::move(*m);
  else
    lage.Hinweis = m.error().Text();
  // Taken even after a failed load, then from the mark's default state.
  lage.Fehlend = lage.Marke.Fehlend();

  if (!zertPfad.empty() && plattform::Abfragen(zertPfad, true)) {
    lage.Stufe = StufeEingerichtet;
    lage.Fehlend.clear();
    return lage;
  }
  if (lage.Marke.Erledigt && !lage.Marke.Erledigt->empty()) {
    lage.Stufe = lage.Fehlend.empty() ? StufeOhneZertifikat : StufeBegonnen;
    return lage;
  }
  auto quelle = config::QuelleAus(konfigPfad, p);
  if (!quelle.fehler && !quelle.quelle.Wert("VTRO_DB_DSN").wert.empty()) {
    lage.Stufe = StufeBegonnen;
    // Replaces the load error, which stays as the hint under StufeNeu.
    lage.Hinweis = HinweisOhneMarke;
  } else {
    lage.Stufe = StufeNeu;
  }
  return lage;
}

}  // namespace vtro::einrichtung
