// Outgoing TCP on Linux: getaddrinfo, a non-blocking connect per address and poll() for the
// rest of the time; the SIGPIPE guard blocks the signal for the thread while it lives.
#include "plattform/netz.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "plattform/datei.h"

namespace vtro::plattform {

// Addresses are tried one at a time in getaddrinfo's order, all against one deadline. On success
// the caller owns the descriptor, which stays non-blocking, and returns it through
// SocketSchliessen.
basis::Ergebnis<std::intptr_t> TcpVerbinden(const std::string& host, const std::string& port,
                                            std::chrono::milliseconds frist) {
  using Uhr = std::chrono::steady_clock;
  // Taken before the name lookup, so time spent resolving is missing from the connects that
  // follow.
  const auto ende = Uhr::now() + frist;
  addrinfo hinweis{};
  hinweis.ai_family = AF_UNSPEC;
  hinweis.ai_socktype = SOCK_STREAM;
  hinweis.ai_protocol = IPPROTO_TCP;
  addrinfo* liste = nullptr;
  if (const int r = ::getaddrinfo(host.c_str(), port.c_str(), &hinweis, &liste); r != 0)
    return r == EAI_SYSTEM ? SystemFehler(errno) : basis::Error(::gai_strerror(r));
  basis::Error letzter("keine Adresse");
  bool abgelaufen = false;
  for (const addrinfo* a = liste; a != nullptr && !abgelaufen; a = a->ai_next) {
    const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      letzter = SystemFehler(errno);
      continue;
    }
    int r = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      for (;;) {
        // Rounded up: with 0.4 ms left, truncation would give 0 and report the timeout before the
        // deadline is reached.
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(ende - Uhr::now()).count();
        if (rest <= 0) {
          abgelaufen = true;
          break;
        }
        pollfd p{s, POLLOUT, 0};
        // The cap keeps the count within poll's int; a longer wait simply takes several rounds.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(rest, 1'000'000'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          letzter = SystemFehler(errno);
          break;
        }
        if (n == 0) continue;  // the loop head decides whether time is left
        int fehler = 0;
        socklen_t laenge = sizeof fehler;
        // Writable only means that the attempt has finished. SO_ERROR tells how: 0 for a
        // connection, otherwise the errno of the failure, such as ECONNREFUSED.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &fehler, &laenge) != 0) fehler = errno;
        if (fehler == 0) {
          ::freeaddrinfo(liste);
          return static_cast<std::intptr_t>(s);
        }
        letzter = SystemFehler(fehler);
        break;
      }
    } else if (r == 0) {
      ::freeaddrinfo(liste);
      return static_cast<std::intptr_t>(s);
    } else {
      letzter = SystemFehler(errno);
    }
    ::close(s);
  }
  ::freeaddrinfo(liste);
  // Once the time is up, the timeout message replaces the error of the last address tried.
  if (abgelaufen || Uhr::now() >= ende) return basis::Error("keine Verbindung binnen " + FristText(frist));
  return letzter;
}

void SocketSchliessen(std::intptr_t socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

// `vorher` holds a valid mask only if `gesperrt` is true, so the destructor checks that first.
struct SigpipeAbwehr::Impl {
  sigset_t pipe;
  sigset_t vorher;
  bool schonAnstehend = false;
  bool gesperrt = false;
};

SigpipeAbwehr::SigpipeAbwehr() : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->pipe);
  sigaddset(&impl_->pipe, SIGPIPE);
  impl_->gesperrt = pthread_sigmask(SIG_BLOCK, &impl_->pipe, &impl_->vorher) == 0;
  sigset_t anstehend;
  sigemptyset(&anstehend);
  // Asked after blocking, when a SIGPIPE for this thread stays pending instead of being delivered.
  // The answer lets the destructor tell an older signal from one raised under the guard.
  if (impl_->gesperrt && sigpending(&anstehend) == 0) impl_->schonAnstehend = sigismember(&anstehend, SIGPIPE) == 1;
}

// The mask belongs to the calling thread, so the guard must end on the thread that created it.
SigpipeAbwehr::~SigpipeAbwehr() {
  if (!impl_->gesperrt) return;
  // A SIGPIPE that was pending before belongs to someone else and stays.
  if (!impl_->schonAnstehend) {
    sigset_t anstehend;
    sigemptyset(&anstehend);
    if (sigpending(&anstehend) == 0 && sigismember(&anstehend, SIGPIPE) == 1) {
      const timespec sofort{0, 0};
      // Takes the signal without waiting. This has to precede restoring the mask, because
      // unblocking would deliver it and by default end the process.
      sigtimedwait(&impl_->pipe, nullptr, &sofort);
    }
  }
  pthread_sigmask(SIG_SETMASK, &impl_->vorher, nullptr);
}

}  // namespace vtro::plattform
