// Test and benchmark support for the state file (not part of the product).
//
// Beispielupload builds a realistic upload: balance rows with bookings and master data, of
// roughly `zielBytes` bytes of JSON. RohDatei reads and writes a closed state file directly
// through LMDB, to plant values the product would never write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"

namespace vtro::state::testdaten {

// An outbox entry decoded in full by the wire records' rules: the reference for which stored
// entries are readable, and what a plain-file outbox reads.
struct VollerEintrag {
  std::uint64_t ID = 0;
  model::SaldenUpload Upload;
  std::int64_t Versuche = 0;
  std::string NaechsterVersuch, EingereihtUm, Hindernis;
};

model::SaldenUpload Beispielupload(const std::string& periode, const std::string& stichtag,
                                   const std::string& markierung, std::size_t zielBytes = 2000);

// The 8-byte big-endian key of an outbox id.
std::string IdSchluessel(std::uint64_t id);

// Direct access to a state file that no State holds open. Every call is one transaction;
// failures abort the test program (they are faults of the test set-up).
class RohDatei {
 public:
  explicit RohDatei(const std::string& pfad);
  ~RohDatei();
  RohDatei(const RohDatei&) = delete;
  RohDatei& operator=(const RohDatei&) = delete;

  void Lege(const std::string& bucket, const std::string& key, const std::string& wert);
  std::optional<std::string> Hole(const std::string& bucket, const std::string& key);
  // Keys of the bucket in stored order.
  std::vector<std::string> Schluessel(const std::string& bucket);
  // True if a named database with this name exists.
  bool HatBucket(const std::string& name);
  // Names of all named databases.
  std::vector<std::string> Buckets();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vtro::state::testdaten

template <>
struct vtro::model::Felder<vtro::state::testdaten::VollerEintrag> {
  using T = vtro::state::testdaten::VollerEintrag;
  static constexpr std::array liste = {
      F<&T::ID>("id"),
      F<&T::Upload>("upload"),
      F<&T::Versuche>("versuche"),
      F<&T::NaechsterVersuch>("naechster_versuch"),
      F<&T::EingereihtUm>("eingereiht_um"),
      F<&T::Hindernis>("hindernis"),
  };
};
