// For tests: the receiving end of service status reports (what systemd listens on), as a
// datagram socket in the test's private folder or under an abstract name.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>

namespace vtro::dienstwirt::test {

class Meldestelle {
 public:
  // `ordner` empty: an abstract name ("@…").
  explicit Meldestelle(const std::string& ordner) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (ordner.empty()) {
      adresse_ = "@vtro-test-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
    } else {
      adresse_ = ordner + "/notify";
    }
    adresse_.copy(sa.sun_path, adresse_.size());
    if (ordner.empty()) sa.sun_path[0] = '\0';
    const auto laenge = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + adresse_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), laenge) != 0) adresse_.clear();
  }
  ~Meldestelle() { close(fd_); }
  Meldestelle(const Meldestelle&) = delete;
  Meldestelle& operator=(const Meldestelle&) = delete;

  // The value for NOTIFY_SOCKET; empty when the socket could not be bound.
  const std::string& Adresse() const { return adresse_; }

  // The next datagram, or nullopt when none arrives in time.
  std::optional<std::string> Empfange(std::chrono::milliseconds hoechstens) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(hoechstens.count())) != 1) return std::nullopt;
    char puffer[4096];
    const ssize_t n = recv(fd_, puffer, sizeof puffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(puffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string adresse_;
};

}  // namespace vtro::dienstwirt::test
