// Fuzz target: reading a stored outbox entry (state::intern::EintragZerlegen, the shortcut
// EintragRestLesen for an upload already known to be readable) and the other stored values
// (FassungAusJSON, ZaehlerAusJSON).
//
// Each input is read twice: as a whole entry, and as the upload of an entry laid out the way
// Einreihen writes it (EintragKopf(id) + input + rest). Properties beyond "no crash, no
// undefined behaviour":
//   - the entry reader accepts an upload exactly when decoding the whole upload does, and its
//     header members are those of the decoded upload;
//   - for an entry in that layout, the shortcut reads the same members after the upload as
//     the full reader;
//   - an entry that was read, written back as FehlversuchMitGrund writes it, reads the same;
//   - a stored Zustellfassung or counter value that was read writes and reads back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "basis/text.h"
#include "befund.h"
#include "model/model.h"
#include "state/json.h"
#include "state/state.h"

using namespace vtro;
using fuzz::Befund;
using fuzz::Pruefe;
namespace intern = vtro::state::intern;

namespace {

bool gleicheGlieder(const state::OutboxEintrag& a, const state::OutboxEintrag& b) {
  return a.Versuche == b.Versuche && a.NaechsterVersuch == b.NaechsterVersuch && a.EingereihtUm == b.EingereihtUm &&
         a.Hindernis == b.Hindernis;
}

std::string_view ohneRand(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The input as a whole stored entry.
void alsEintrag(std::string_view text) {
  auto g = intern::EintragZerlegen(text);
  if (!g) return;
  const state::OutboxEintrag& e = g->eintrag;
  // Without an upload member the view is "null" outside the input.
  const bool imEintrag =
      g->upload.data() >= text.data() && g->upload.data() + g->upload.size() <= text.data() + text.size();
  Pruefe(imEintrag || g->upload == "null", "Upload-Sicht liegt nicht im Eintrag");

  auto upload = model::AusJson<model::SaldenUpload>(g->upload);
  if (!upload) Befund("Eintrag gelesen, sein Upload aber nicht dekodierbar: " + upload.error().Text());
  Pruefe(state::KopfVon(*upload) == e.Upload, "Kopf des Eintrags weicht vom dekodierten Upload ab");

  // The shortcut of a remembered upload, where the layout allows it.
  const std::string kopf = intern::EintragKopf(e.ID);
  if (text.starts_with(kopf) && g->upload.data() == text.data() + kopf.size()) {
    const std::string_view rest = text.substr(kopf.size() + g->upload.size());
    auto r = intern::EintragRestLesen(e.ID, rest);
    if (!r) Befund("Abkürzung lehnt ab, was der volle Leser liest: " + r.error().Text());
    Pruefe(gleicheGlieder(*r, e) && r->ID == e.ID, "Abkürzung liest andere Glieder als der volle Leser");
  }

  // Written back as a failed attempt writes it.
  auto rest = intern::EintragRest(e);
  if (!rest) Befund("gelesener Eintrag nicht schreibbar: " + rest.error().Text());
  const std::string neu = kopf + std::string(g->upload) + *rest;
  auto wieder = intern::EintragAusJSON(neu);
  if (!wieder) Befund("zurückgeschriebener Eintrag nicht lesbar: " + wieder.error().Text());
  Pruefe(wieder->ID == e.ID && wieder->Upload == e.Upload && gleicheGlieder(*wieder, e) &&
             wieder->UploadJson == g->upload,
         "zurückgeschriebener Eintrag liest sich anders");
}

// The input as the upload of an entry in the layout Einreihen writes.
void alsUpload(std::string_view text) {
  constexpr std::uint64_t kID = 42;
  const std::string kopf = intern::EintragKopf(kID);
  const std::string rest = R"(,"versuche":2,"naechster_versuch":"2026-07-03T09:12:40.5+02:00","eingereiht_um":"2026-07-03T07:12:40Z","hindernis":"x"})";
  const std::string eintrag = kopf + std::string(text) + rest;

  auto voll = model::AusJson<model::SaldenUpload>(text);
  auto g = intern::EintragZerlegen(eintrag);
  const bool genau = g && g->upload.data() == eintrag.data() + kopf.size() + (ohneRand(text).data() - text.data()) &&
                     g->upload.size() == ohneRand(text).size();
  if (voll) {
    if (!g) Befund("Upload dekodierbar, Eintrag aber nicht lesbar: " + g.error().Text());
    Pruefe(genau, "Upload-Sicht deckt den Upload nicht genau");
    Pruefe(g->eintrag.Upload == state::KopfVon(*voll), "Kopf weicht vom dekodierten Upload ab");
    Pruefe(g->eintrag.ID == kID && g->eintrag.Versuche == 2 && g->eintrag.Hindernis == "x",
           "Glieder nach dem Upload falsch gelesen");
  } else if (genau) {
    Befund("Eintrag gelesen, obwohl sein Upload nicht dekodierbar ist: " + voll.error().Text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  alsEintrag(text);
  alsUpload(text);

  if (auto f = intern::FassungAusJSON(text)) {
    auto j = intern::FassungJSON(*f);
    if (!j) Befund("gelesene Zustellfassung nicht schreibbar: " + j.error().Text());
    auto w = intern::FassungAusJSON(*j);
    Pruefe(w && w->Fassung == f->Fassung && w->Periode == f->Periode && w->ContentHash == f->ContentHash,
           "Zustellfassung ändert sich beim Schreiben und Lesen");
  }
  if (auto z = intern::ZaehlerAusJSON(text)) {
    auto j = intern::ZaehlerJSON(*z);
    if (!j) Befund("gelesene Zähler nicht schreibbar: " + j.error().Text());
    auto w = intern::ZaehlerAusJSON(*j);
    Pruefe(w && *w == *z, "Zähler ändern sich beim Schreiben und Lesen");
  }
  return 0;
}
