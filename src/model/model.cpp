/*
 * Decodes a command's payload text with AusJson and prefixes errors with the expected kind.
 * Neither method looks at Type, so the caller must choose the matching one.
 */
#include "model/model.h"

namespace vtro::model {

basis::Ergebnis<StageConfirmation> Command::AlsStageConfirmation() const {
  auto r = AusJson<StageConfirmation>(Payload.text);
  if (!r) return basis::Error::Umhuellen("payload ist keine stage_confirmation: ", r.error());
  return r;
}

basis::Ergebnis<StageHinweis> Command::AlsStageHinweis() const {
  auto r = AusJson<StageHinweis>(Payload.text);
  if (!r) return basis::Error::Umhuellen("payload ist kein stage_hinweis: ", r.error());
  return r;
}

}  // namespace vtro::model
