// Signals turned into calls on an ordinary thread. The handler only writes the signal's number
// as one byte into a pipe (async-signal-safe); a thread of the hook reads it and calls back, so
// no real work ever runs inside a signal handler. One hook at a time: the stop hook of a
// foreground run or the service host's hook.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "plattform/posix/intern.h"

namespace vtro::plattform::posix {

namespace {

std::atomic<int> signalSchreibEnde{-1};

extern "C" void signalErhalten(int sig) {
  const int gespeichert = errno;
  const int fd = signalSchreibEnde.load();
  if (fd >= 0) {
    const char b = static_cast<char>(sig);
    (void)!write(fd, &b, 1);
  }
  errno = gespeichert;
}

void schliessen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::function<void()> StopSignaleHaken(std::function<void()> beiSignal) {
  return SignaleHaken({SIGINT, SIGTERM}, [f = std::move(beiSignal)](int) { f(); });
}

std::function<void()> SignaleHaken(std::vector<int> signale, std::function<void(int)> beiSignal) {
  int sig[2] = {-1, -1}, ende[2] = {-1, -1};
  if (pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return [] {};
  if (pipe2(ende, O_CLOEXEC) != 0) {
    schliessen(sig[0]);
    schliessen(sig[1]);
    return [] {};
  }
  signalSchreibEnde.store(sig[1]);

  struct sigaction neu {};
  neu.sa_handler = signalErhalten;
  sigemptyset(&neu.sa_mask);
  neu.sa_flags = SA_RESTART;
  auto alt = std::make_shared<std::vector<std::pair<int, struct sigaction>>>();
  for (int s : signale) {
    struct sigaction vorher {};
    sigaction(s, &neu, &vorher);
    alt->emplace_back(s, vorher);
  }

  auto faden = std::make_shared<std::thread>([r = sig[0], e = ende[0], f = std::move(beiSignal)] {
    while (true) {
      pollfd p[2] = {{r, POLLIN, 0}, {e, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (p[0].revents & POLLIN) {
        char puffer[64];
        ssize_t n;
        while ((n = read(r, puffer, sizeof puffer)) > 0)
          for (ssize_t i = 0; i < n; ++i) f(static_cast<unsigned char>(puffer[i]));
      }
    }
  });

  return [faden, alt, sig0 = sig[0], sig1 = sig[1], e0 = ende[0], e1 = ende[1]]() mutable {
    if (!faden->joinable()) return;
    for (const auto& [s, vorher] : *alt) sigaction(s, &vorher, nullptr);
    signalSchreibEnde.store(-1);
    const char b = 1;
    (void)!write(e1, &b, 1);
    faden->join();
    schliessen(sig0);
    schliessen(sig1);
    schliessen(e0);
    schliessen(e1);
  };
}

}  // namespace vtro::plattform::posix
