// Waiting for a socket or a wake-up on Windows. WSAPoll takes sockets only, so the wake-up is
// a connected pair of loopback TCP sockets: Wecken sends one byte, the wait sees it readable.
#include "plattform/wecker.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "plattform/windows/intern.h"

namespace vtro::plattform {

namespace {

// Resetting the caller's variable makes a second call harmless and marks the socket as absent for
// Bereit, Wecken and Warten.
void schliessen(SOCKET& s) {
  if (s != INVALID_SOCKET) closesocket(s);
  s = INVALID_SOCKET;
}

// A connected pair of loopback sockets, both non-blocking.
bool paarAnlegen(SOCKET& lesen, SOCKET& schreiben) {
  SOCKET lauscher = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (lauscher == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int laenge = sizeof a;
  // Port 0 lets bind pick a free port; getsockname writes it back into a, where connect finds it.
  bool ok = bind(lauscher, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(lauscher, reinterpret_cast<sockaddr*>(&a), &laenge) == 0 && listen(lauscher, 1) == 0;
  if (ok) {
    schreiben = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // This blocking connect completes before accept runs, because the listener's backlog takes the
    // connection; one thread can therefore build both ends.
    ok = schreiben != INVALID_SOCKET && connect(schreiben, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (ok) {
    lesen = accept(lauscher, nullptr, nullptr);
    ok = lesen != INVALID_SOCKET;
  }
  schliessen(lauscher);
  if (ok) {
    u_long an = 1;
    // Set only now, as connect and accept above rely on blocking. Warten's draining loop needs a
    // non-blocking read end, or its last recv would hang.
    ok = ioctlsocket(lesen, FIONBIO, &an) == 0 && ioctlsocket(schreiben, FIONBIO, &an) == 0;
    BOOL ohneVerzug = TRUE;
    setsockopt(schreiben, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&ohneVerzug), sizeof ohneVerzug);
  }
  if (!ok) {
    schliessen(lesen);
    schliessen(schreiben);
  }
  return ok;
}

}  // namespace

struct Wecker::Impl {
  SOCKET lesen = INVALID_SOCKET;
  SOCKET schreiben = INVALID_SOCKET;
};

// A failure does not throw: both sockets stay INVALID_SOCKET and Bereit returns false.
Wecker::Wecker() : impl_(new Impl) {
  if (windows::WinsockBereit()) paarAnlegen(impl_->lesen, impl_->schreiben);
}

Wecker::~Wecker() {
  schliessen(impl_->lesen);
  schliessen(impl_->schreiben);
}

bool Wecker::Bereit() const { return impl_->lesen != INVALID_SOCKET; }

void Wecker::Wecken() {
  if (impl_->schreiben == INVALID_SOCKET) return;
  const char b = 1;
  // The result can be ignored when the buffer is full: unread bytes then already make the next
  // wait return.
  send(impl_->schreiben, &b, 1, 0);
}

basis::Ergebnis<Wecker::Ergebnis> Wecker::Warten(std::intptr_t socket, bool schreiben, int warteMs) {
  WSAPOLLFD fds[2] = {{static_cast<SOCKET>(socket), static_cast<SHORT>(schreiben ? POLLWRNORM : POLLRDNORM), 0},
                      {impl_->lesen, POLLRDNORM, 0}};
  // Without a pair only the caller's socket is polled. A negative warteMs waits without limit.
  const int n = WSAPoll(fds, impl_->lesen != INVALID_SOCKET ? 2 : 1, warteMs);
  if (n == SOCKET_ERROR) return windows::Fehler(static_cast<DWORD>(WSAGetLastError()));
  bool geweckt = false;
  if (impl_->lesen != INVALID_SOCKET && (fds[1].revents & POLLRDNORM)) {
    char puffer[64];
    // Reads until nothing is left, so several wake-ups merge into one: 100 pending bytes are read
    // as 64, then 36.
    while (recv(impl_->lesen, puffer, sizeof puffer, 0) > 0) {
    }
    geweckt = true;
  }
  // The socket takes precedence over a wake-up. Errors and hang-ups also set revents and count as
  // Bereit.
  if (fds[0].revents != 0) return Ergebnis::Bereit;
  return geweckt ? Ergebnis::Geweckt : Ergebnis::Abgelaufen;
}

// Timeout 0 returns at once; a closed connection counts as readable too, and a failed poll gives
// false.
bool SocketLesbar(std::intptr_t socket) {
  WSAPOLLFD fd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&fd, 1, 0) > 0;
}

}  // namespace vtro::plattform

namespace vtro::plattform::windows {

// The static runs WSAStartup once, on the first call, even with several threads; later calls get
// the remembered result.
bool WinsockBereit() {
  static const bool bereit = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return bereit;
}

}  // namespace vtro::plattform::windows
