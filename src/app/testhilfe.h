// Test fixtures of the engine: a log that tests can read and wait on, a cloud double that
// records what reaches it, and a private scratch folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certs/testcerts.h"
#include "cloudclient/client.h"
#include "cloudclient/cloudapi.h"
#include "config/config.h"
#include "db/store.h"
#include "logging/logging.h"
#include "testcloud/testcloud.h"

namespace vtro::app::test {

// Collects log lines; each line is kept without its "time" member so that tests compare
// bytes: {"level":"INFO","msg":"…",…}.
class Protokoll : public logging::Ausgabe {
 public:
  basis::Status Write(std::string_view satz) override;
  logging::Logger Logger(logging::Stufe ab = logging::Stufe::Debug);

  std::vector<std::string> Zeilen() const;
  // Lines whose msg is exactly `msg`.
  std::vector<std::string> Mit(std::string_view msg) const;
  // Waits until at least n lines carry `msg`; false after `hoechstens`.
  bool WarteAuf(std::string_view msg, std::size_t n = 1,
                std::chrono::milliseconds hoechstens = std::chrono::seconds(30)) const;
  void Leeren();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> zeilen_;
};

// A cloud double: uploads are answered by `antworte` (default: accepted, no carry-over date);
// polls return queued batches at once, or wait for cancellation when none is queued.
class FakeCloud : public cloudclient::CloudAPI {
 public:
  basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& ctx,
                                                      const model::SaldenUpload& upload) override;
  basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& ctx, std::string_view json) override;
  basis::Ergebnis<std::vector<model::Command>> PollCommands(const basis::Kontext& ctx, std::int64_t wait,
                                                            std::int64_t max) override;
  basis::Ergebnis<std::int64_t> AckCommands(const basis::Kontext& ctx, const std::vector<model::Ack>& acks) override;

  // Decides the answer to each upload (its JSON text as sent).
  std::function<basis::Ergebnis<model::UploadResponse>(const std::string& json)> antworte;
  void LegeBereit(std::vector<model::Command> stapel);

  std::vector<std::string> Uploads() const;
  std::vector<std::vector<model::Ack>> Acks() const;
  int Polls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> uploads_;
  std::vector<std::vector<model::Ack>> acks_;
  std::deque<std::vector<model::Command>> stapel_;
  int polls_ = 0;
};

// A private folder (0700) under the system's temporary folder, removed with everything in it.
class Ordner {
 public:
  Ordner();
  ~Ordner();
  Ordner(const Ordner&) = delete;
  Ordner& operator=(const Ordner&) = delete;
  const std::string& Pfad() const { return pfad_; }
  std::string operator/(std::string_view name) const { return pfad_ + "/" + std::string(name); }

 private:
  std::string pfad_;
};

// The test cloud over mutual TLS with a fresh certificate set written into `ordner`.
// Throws std::runtime_error when something cannot be set up.
struct TlsCloud {
  testcerts::Satz satz;
  std::unique_ptr<testcloud::TestCloud> cloud;
  // A client of the connector for this cloud, with the set's client certificate.
  std::unique_ptr<cloudclient::Client> NeuerClient() const;
};
TlsCloud StarteTlsCloud(const std::string& ordner);

// The engine's settings for tests: poll interval 45 s, command wait 25 s.
config::Config TestKonfiguration();
// The store on `dsn`; throws std::runtime_error when it cannot be opened.
db::Store OeffneStore(const std::string& dsn);

}  // namespace vtro::app::test
