// Fuzz target: the JSON reader of the wire records the connector reads (SaldenUpload,
// UploadResponse, PollResponse with its commands, StageConfirmation, StageHinweis,
// AckResponse). Every input is read as each of them.
//
// Properties beyond "no crash, no undefined behaviour":
//   - the checking pass (PruefeWert) accepts exactly what AusJson accepts, with the same error;
//   - a record that was read writes without error, and reading what was written gives the
//     same record (a command payload given as null counts as absent);
//   - the payload of every command read decodes as either kind without crashing.
#include <cstdint>
#include <string>
#include <string_view>

#include "befund.h"
#include "model/felder.h"
#include "model/model.h"

using namespace vtro;
using fuzz::Befund;
using fuzz::Pruefe;

namespace {

// A payload is kept as the text received, so `"payload":null` reads as "null" while a missing
// payload reads as empty, which is written as null: both mean "no payload".
void ohneNullPayload(model::Command& k) {
  if (k.Payload.text == "null") k.Payload.text.clear();
}
template <class T>
void normal(T&) {}
template <>
void normal(model::Command& k) { ohneNullPayload(k); }
template <>
void normal(model::PollResponse& p) {
  for (auto& k : p.Commands) ohneNullPayload(k);
}

template <class T>
void lies(std::string_view text, const char* name) {
  const std::string typ(name);
  auto r = model::AusJson<T>(text);

  model::JsonLeser l(text);
  const bool geprueft = model::PruefeWert<T>(l) && l.Ende();
  Pruefe(geprueft == r.has_value(), typ + ": Prüfung und Lesen urteilen verschieden");
  if (!r) {
    Pruefe(l.Fehler().Text() == r.error().Text(),
           typ + ": Prüfung und Lesen nennen verschiedene Fehler: " + l.Fehler().Text() + " / " + r.error().Text());
    return;
  }

  auto geschrieben = model::ZuJson(*r);
  if (!geschrieben) Befund(typ + ": gelesener Datensatz nicht schreibbar: " + geschrieben.error().Text());
  auto wieder = model::AusJson<T>(*geschrieben);
  if (!wieder) Befund(typ + ": geschriebener Datensatz nicht lesbar: " + wieder.error().Text());
  normal(*r);
  normal(*wieder);
  Pruefe(*wieder == *r, typ + ": Datensatz ändert sich beim Schreiben und Lesen: " + *geschrieben);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  lies<model::SaldenUpload>(text, "SaldenUpload");
  lies<model::UploadResponse>(text, "UploadResponse");
  lies<model::PollResponse>(text, "PollResponse");
  lies<model::Command>(text, "Command");
  lies<model::StageConfirmation>(text, "StageConfirmation");
  lies<model::StageHinweis>(text, "StageHinweis");
  lies<model::AckResponse>(text, "AckResponse");

  if (auto poll = model::AusJson<model::PollResponse>(text)) {
    for (const auto& k : poll->Commands) {
      (void)k.AlsStageConfirmation();
      (void)k.AlsStageHinweis();
    }
  }
  return 0;
}
