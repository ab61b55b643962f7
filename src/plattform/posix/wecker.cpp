// Waiting for a socket or a wake-up on Linux: poll() over the socket and a non-blocking pipe.
#include "plattform/wecker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "plattform/datei.h"

namespace vtro::plattform {

// Lets one thread wait in poll() on a socket while another ends the wait by writing a byte into a
// pipe. Warten drains the pipe before it returns, so several wake-ups that pile up count as one.
struct Wecker::Impl {
  int weck[2] = {-1, -1};
};

Wecker::Wecker() : impl_(new Impl) {
  if (::pipe(impl_->weck) == 0) {
    for (int fd : impl_->weck) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  } else {
    impl_->weck[0] = impl_->weck[1] = -1;
  }
}

Wecker::~Wecker() {
  for (int fd : impl_->weck)
    if (fd >= 0) ::close(fd);
}

bool Wecker::Bereit() const { return impl_->weck[0] >= 0; }

void Wecker::Wecken() {
  // Only write(): this may run in any thread, also while another one waits.
  const char b = 1;
  // The result can be ignored: if the pipe is full, a wake-up is already pending, and without a
  // pipe the write to -1 merely fails.
  [[maybe_unused]] auto n = ::write(impl_->weck[1], &b, 1);
}

basis::Ergebnis<Wecker::Ergebnis> Wecker::Warten(std::intptr_t socket, bool schreiben, int warteMs) {
  const int lesen = impl_->weck[0];
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(socket), static_cast<short>(schreiben ? POLLOUT : POLLIN), 0},
                     {lesen, POLLIN, 0}};
    // Without a pipe only the first entry, the socket, is polled.
    const int n = ::poll(fds, lesen >= 0 ? 2 : 1, warteMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFehler(errno);
    }
    bool geweckt = false;
    if (lesen >= 0 && (fds[1].revents & POLLIN)) {
      char puffer[64];
      while (::read(lesen, puffer, sizeof puffer) > 0) {
      }
      geweckt = true;
    }
    // The socket wins when both are ready; the wake-up is then already used up. An error or
    // hang-up also counts as ready.
    if (fds[0].revents != 0) return Ergebnis::Bereit;
    return geweckt ? Ergebnis::Geweckt : Ergebnis::Abgelaufen;
  }
}

bool SocketLesbar(std::intptr_t socket) {
  pollfd fd{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace vtro::plattform
