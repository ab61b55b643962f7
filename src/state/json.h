// JSON forms of the values in the state file.
//
// Writing fails only for values JSON cannot carry (text that is not UTF-8, a non-finite
// number).
// Writing puts the members in their fixed order; reading follows the wire records' rules:
// unknown members are ignored, a missing member or null leaves the field at zero, a member of
// the wrong JSON type makes the whole value unreadable (an error naming the cause).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "model/model.h"
#include "state/speicher.h"
#include "state/state.h"

namespace vtro::state::intern {

// An outbox entry is written in three pieces, so that a large upload is copied into the store
// only once and can be written back unchanged:
//   EintragKopf  {"id":…,"upload":
//   UploadJSON   {…}
//   EintragRest  ,"versuche":…,"naechster_versuch":"…","eingereiht_um":"…"[,"hindernis":"…"]}
std::string EintragKopf(std::uint64_t id);
// The upload's JSON, appended to `ziel`.
basis::Status UploadJSON(const model::SaldenUpload& u, Puffer& ziel);
// The exact length of the upload's JSON, found by writing it without keeping it.
basis::Ergebnis<std::size_t> UploadJSONLaenge(const model::SaldenUpload& u);
// Writes the upload's JSON into `ziel`, whose size must be its exact length (UploadJSONLaenge):
// a text of another length is an error and leaves `ziel` undefined.
basis::Status UploadJSONIn(const model::SaldenUpload& u, std::span<char> ziel);
basis::Ergebnis<std::string> EintragRest(const OutboxEintrag& e);

// A read entry (UploadJson left empty) and the stored text of its upload member (a view into
// `json`; "null" when the member is missing or null). The upload is not decoded: its header
// members are picked up and everything else is checked by one pass that refuses exactly what
// decoding the whole upload would refuse (grammar, UTF-8, types, ranges, duplicate keys), with
// the same error text.
struct GelesenerEintrag {
  OutboxEintrag eintrag;
  std::string_view upload;
};
basis::Ergebnis<GelesenerEintrag> EintragZerlegen(std::string_view json);
// The same with UploadJson filled.
basis::Ergebnis<OutboxEintrag> EintragAusJSON(std::string_view json);
// Reads what follows the upload in an entry laid out as EintragKopf(id) + upload + rest, for an
// upload already known to be readable: `rest` is ,"versuche":…} as EintragRest writes it (any
// member order; "id" or "upload" again is refused as a duplicate). ID is set to `id`; Upload
// and UploadJson stay empty.
basis::Ergebnis<OutboxEintrag> EintragRestLesen(std::uint64_t id, std::string_view rest);

// Copies a large text into a string backed by huge pages where the system allows.
std::string GrosseKopie(std::string_view text);

// {"fassung":"…","periode":"…","content_hash":"…"}
basis::Ergebnis<std::string> FassungJSON(const Zustellfassung& f);
basis::Ergebnis<Zustellfassung> FassungAusJSON(std::string_view json);

// {"bewegungen":…,"bewegungen_kopf":…,"tauschpartner":…,"ladungstraeger":…}
basis::Ergebnis<std::string> ZaehlerJSON(const model::SourceChangeCounters& z);
basis::Ergebnis<model::SourceChangeCounters> ZaehlerAusJSON(std::string_view json);

}  // namespace vtro::state::intern
