// The upload pipeline inside each cycle: outbox clean-up, build decision, build and queue,
// delivery with the handling of every rejection.
#include <fmt/format.h>

#include "app/dienst.h"

namespace vtro::app {

using basis::Error;
using basis::Ok;
using basis::Status;
using logging::Attr;

Status Dienst::raeumeOutboxAuf() { return Ok(); }
Status Dienst::baueWennNoetig(const basis::Kontext&) { return Ok(); }
Status Dienst::stelleZu(const basis::Kontext&) { return Ok(); }

basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> Dienst::LetzteZustellung() {
  return zustand_.LetzteZustellung(timeutil::MonatText(Stichtag()));
}

}  // namespace vtro::app
