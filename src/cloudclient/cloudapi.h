// The cloud as the service engine sees it: three calls, replaceable by another implementation
// (the real Client, or a fake in tests).
//
// Every failure is an error carrying a cloudclient::Fehler (see fehler.h); implementations do
// one attempt per call and leave retries to the caller. Implementations must allow calls from
// several threads at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "cloudclient/fehler.h"
#include "model/model.h"

namespace vtro::cloudclient {

class CloudAPI {
 public:
  virtual ~CloudAPI() = default;

  // POST /v1/salden with the upload as body; the cloud's answer on status 200.
  virtual basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& ctx,
                                                              const model::SaldenUpload& upload) = 0;
  // The same with the upload's JSON ready: `uploadJson` is sent unchanged as the body (an
  // outbox entry's UploadJson). The caller vouches that it is the JSON of a SaldenUpload.
  virtual basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& ctx,
                                                              std::string_view uploadJson) = 0;
  // GET /v1/commands?wait=<wait>&max=<max>: waits up to `wait` seconds for at most `max`
  // commands; an empty list when none arrived.
  virtual basis::Ergebnis<std::vector<model::Command>> PollCommands(const basis::Kontext& ctx,
                                                                    std::int64_t wait,
                                                                    std::int64_t max) = 0;
  // POST /v1/commands/ack; the number of acknowledgements the cloud accepted.
  virtual basis::Ergebnis<std::int64_t> AckCommands(const basis::Kontext& ctx,
                                                    const std::vector<model::Ack>& acks) = 0;
  // The skew of this machine's clock found on the latest answer that carried a readable
  // `Date` header: the cloud's time minus the own clock at the middle of the round trip.
  // nullopt while no such answer has come.
  virtual std::optional<std::chrono::seconds> Uhrabweichung() const { return std::nullopt; }
};

}  // namespace vtro::cloudclient
