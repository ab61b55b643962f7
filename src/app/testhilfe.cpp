/*
 * Supplies the engine's tests with a captured log, a scripted cloud, a scratch folder and
 * ready-made connections. Protokoll and FakeCloud work alike: engine threads store what arrives
 * under a mutex, and tests fetch copies of it. A condition variable wakes whoever waits for a log
 * line or a command batch. The set-up helpers throw instead of returning an error, so a test stops
 * at the failed step.
 */
#include "app/testhilfe.h"

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "model/felder.h"
#include "model/model.h"
#include "plattform/datei.h"

namespace vtro::app::test {

basis::Status Protokoll::Write(std::string_view satz) {
  // Anchored at the start, so only a leading "time" member goes: {"time":"…","level":"INFO"}
  // becomes {"level":"INFO"}, while a later member of that name stays. Being static, the pattern
  // is compiled once.
  static const std::regex zeit(R"(^\{"time":"[^"]*",)");
  std::string zeile = std::regex_replace(std::string(satz), zeit, "{");
  while (!zeile.empty() && zeile.back() == '\n') zeile.pop_back();
  std::lock_guard lk(mu_);
  zeilen_.push_back(std::move(zeile));
  cv_.notify_all();
  return basis::Ok();
}

// The shared_ptr is built on an empty owner, so it points to this object without owning it and
// deletes nothing when the last logger goes.
logging::Logger Protokoll::Logger(logging::Stufe ab) {
  // The logger keeps its output alive; this object outlives every logger in a test.
  return logging::Logger(std::shared_ptr<logging::Ausgabe>(std::shared_ptr<void>(), this), ab);
}

std::vector<std::string> Protokoll::Zeilen() const {
  std::lock_guard lk(mu_);
  return zeilen_;
}

namespace {
bool hatMsg(const std::string& zeile, std::string_view msg) {
  // The pattern is escaped by the same JsonText as the log lines and includes the closing quote,
  // so "Upload" does not match a line whose msg is "Upload zugestellt".
  std::string muster = "\"msg\":";
  logging::JsonText(muster, msg);
  const auto pos = zeile.find(muster);
  if (pos == std::string::npos) return false;
  // If the match ends the string, the index equals size() and reads '\0', which counts as no
  // match.
  const char nach = zeile[pos + muster.size()];
  return nach == ',' || nach == '}';
}
}  // namespace

std::vector<std::string> Protokoll::Mit(std::string_view msg) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> r;
  for (const auto& z : zeilen_)
    if (hatMsg(z, msg)) r.push_back(z);
  return r;
}

bool Protokoll::WarteAuf(std::string_view msg, std::size_t n, std::chrono::milliseconds hoechstens) const {
  std::unique_lock lk(mu_);
  // The condition is tested before the first sleep, so lines already written count. Each wake-up
  // counts afresh, so lines removed by Leeren no longer help to reach n.
  return cv_.wait_for(lk, hoechstens, [&] {
    std::size_t k = 0;
    for (const auto& z : zeilen_)
      if (hatMsg(z, msg)) ++k;
    return k >= n;
  });
}

void Protokoll::Leeren() {
  std::lock_guard lk(mu_);
  zeilen_.clear();
}

basis::Ergebnis<model::UploadResponse> FakeCloud::UploadSalden(const basis::Kontext& ctx,
                                                               const model::SaldenUpload& upload) {
  // Goes through the text overload, so both kinds of upload are recorded as JSON. An upload that
  // cannot be serialised returns its error and is not recorded.
  auto json = model::ZuJson(upload);
  if (!json) return json.error();
  return UploadSalden(ctx, std::string_view(*json));
}

basis::Ergebnis<model::UploadResponse> FakeCloud::UploadSalden(const basis::Kontext&, std::string_view json) {
  {
    // Recorded before the answer is decided, so refused uploads are listed too. The lock ends
    // before `antworte` runs, which may therefore call Uploads() or LegeBereit() without deadlock.
    std::lock_guard lk(mu_);
    uploads_.emplace_back(json);
  }
  if (antworte) return antworte(std::string(json));
  // Text that does not parse is still accepted, with an empty upload ID.
  auto u = model::AusJson<model::SaldenUpload>(json);
  return model::UploadResponse{u ? u->UploadID : std::string(), "accepted", std::nullopt};
}

basis::Ergebnis<std::vector<model::Command>> FakeCloud::PollCommands(const basis::Kontext& ctx, std::int64_t,
                                                                     std::int64_t) {
  {
    std::lock_guard lk(mu_);
    // Counts calls, not batches, and does so before any waiting; a poll that is still held open is
    // already included.
    ++polls_;
    if (!stapel_.empty()) {
      auto s = std::move(stapel_.front());
      stapel_.pop_front();
      return s;
    }
  }
  // Nothing queued: hold the poll open until the engine stops.
  auto reg = ctx.BeiAbbruch([this] {
    // Taking mu_ keeps the wake-up from falling between the waiter's check of the context and its
    // sleep, where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Locked only after the callback is registered, since the callback takes mu_ too and would
  // deadlock if it ran during registration.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ctx.Beendet() || !stapel_.empty(); });
  // A batch wins over a cancellation that arrives at the same time.
  if (!stapel_.empty()) {
    auto s = std::move(stapel_.front());
    stapel_.pop_front();
    return s;
  }
  // Reached only once the context has ended, so a cause is expected here.
  return *ctx.Ursache();
}

basis::Ergebnis<std::int64_t> FakeCloud::AckCommands(const basis::Kontext&, const std::vector<model::Ack>& acks) {
  std::lock_guard lk(mu_);
  acks_.push_back(acks);
  // Reports every acknowledgement as taken; an empty list is recorded as well and gives 0.
  return static_cast<std::int64_t>(acks.size());
}

void FakeCloud::LegeBereit(std::vector<model::Command> stapel) {
  std::lock_guard lk(mu_);
  // One call is the answer to one poll. An empty batch counts too and lets a waiting poll return
  // with no commands.
  stapel_.push_back(std::move(stapel));
  cv_.notify_all();
}

std::vector<std::string> FakeCloud::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}
std::vector<std::vector<model::Ack>> FakeCloud::Acks() const {
  std::lock_guard lk(mu_);
  return acks_;
}
int FakeCloud::Polls() const {
  std::lock_guard lk(mu_);
  return polls_;
}

Ordner::Ordner() {
  auto ordner = plattform::TempOrdnerAnlegen("vtro-app.");
  if (!ordner) throw std::runtime_error("privater Testordner nicht anlegbar: " + ordner.error().Text());
  pfad_ = *ordner;
}

Ordner::~Ordner() {
  std::error_code ec;
  // The error_code form reports failure without a filesystem exception, which would end the
  // program if it left a destructor. A folder that cannot be removed is left behind.
  std::filesystem::remove_all(pfad_, ec);
}

TlsCloud StarteTlsCloud(const std::string& ordner) {
  auto satz = testcerts::ErzeugeSatz(ordner);
  if (!satz) throw std::runtime_error(satz.error().Text());
  // The cloud gets the set's own CA for client certificates, and NeuerClient uses the same set, so
  // both sides match. Both are given file paths, so `ordner` should outlive their use.
  auto c = testcloud::TestCloud::Starte({.Tls = true,
                                         .CertDatei = satz->Server.CertDatei,
                                         .KeyDatei = satz->Server.KeyDatei,
                                         .ClientCADatei = satz->CA.CertDatei});
  if (!c) throw std::runtime_error(c.error().Text());
  return TlsCloud{*satz, std::move(*c)};
}

std::unique_ptr<cloudclient::Client> TlsCloud::NeuerClient() const {
  auto cl = cloudclient::Client::New({.CloudURL = cloud->BasisURL(),
                                      .CertDatei = satz.Client.CertDatei,
                                      .KeyDatei = satz.Client.KeyDatei,
                                      .CADatei = satz.CA.CertDatei,
                                      .ConnectorVersion = "1.1.0+test"});
  if (!cl) throw std::runtime_error(cl.error().Text());
  return std::move(*cl);
}

config::Config TestKonfiguration() {
  config::Config c;
  c.PollInterval = std::chrono::seconds(45);
  c.CommandWait = 25;
  c.ConnectorVersion = "1.1.0+test";
  return c;
}

db::Store OeffneStore(const std::string& dsn) {
  auto s = db::Store::Open(basis::Kontext::Hintergrund(), dsn);
  if (!s) throw std::runtime_error(s.error().Text());
  return *s;
}

}  // namespace vtro::app::test
