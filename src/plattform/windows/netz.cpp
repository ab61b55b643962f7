// Outgoing TCP on Windows: getaddrinfo, a non-blocking connect per address and select() for the
// rest of the time (a failed connect shows in the exception set there, not as writable).
// Windows knows no SIGPIPE: a write to a closed socket is an error of the call.
#include "plattform/netz.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "plattform/windows/intern.h"

namespace vtro::plattform {

basis::Ergebnis<std::intptr_t> TcpVerbinden(const std::string& host, const std::string& port,
                                            std::chrono::milliseconds frist) {
  using Uhr = std::chrono::steady_clock;
  const auto ende = Uhr::now() + frist;
  if (!windows::WinsockBereit()) return windows::Fehler(static_cast<DWORD>(WSAGetLastError()));
  ADDRINFOW hinweis{};
  hinweis.ai_family = AF_UNSPEC;
  hinweis.ai_socktype = SOCK_STREAM;
  hinweis.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* liste = nullptr;
  if (const int r = GetAddrInfoW(windows::Breit(host).c_str(), windows::Breit(port).c_str(), &hinweis, &liste); r != 0)
    return windows::Fehler(static_cast<DWORD>(r));
  basis::Error letzter("keine Adresse");
  bool abgelaufen = false;
  for (const ADDRINFOW* a = liste; a != nullptr && !abgelaufen; a = a->ai_next) {
    SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      letzter = windows::Fehler(static_cast<DWORD>(WSAGetLastError()));
      continue;
    }
    u_long nichtBlockierend = 1;
    if (ioctlsocket(s, FIONBIO, &nichtBlockierend) != 0) {
      letzter = windows::Fehler(static_cast<DWORD>(WSAGetLastError()));
      closesocket(s);
      continue;
    }
    const int r = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    if (r == 0) {
      FreeAddrInfoW(liste);
      return static_cast<std::intptr_t>(s);
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      for (;;) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(ende - Uhr::now()).count();
        if (rest <= 0) {
          abgelaufen = true;
          break;
        }
        fd_set schreiben, ausnahme;
        FD_ZERO(&schreiben);
        FD_ZERO(&ausnahme);
        FD_SET(s, &schreiben);
        FD_SET(s, &ausnahme);
        const long long ms = std::min<long long>(rest, 1'000'000'000);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        const int n = select(0, nullptr, &schreiben, &ausnahme, &tv);
        if (n == SOCKET_ERROR) {
          letzter = windows::Fehler(static_cast<DWORD>(WSAGetLastError()));
          break;
        }
        if (n == 0) continue;  // the loop head decides whether time is left
        int fehler = 0;
        int laenge = sizeof fehler;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&fehler), &laenge) != 0)
          fehler = WSAGetLastError();
        if (fehler == 0 && FD_ISSET(s, &schreiben)) {
          FreeAddrInfoW(liste);
          return static_cast<std::intptr_t>(s);
        }
        letzter = windows::Fehler(static_cast<DWORD>(fehler != 0 ? fehler : WSAECONNREFUSED));
        break;
      }
    } else {
      letzter = windows::Fehler(static_cast<DWORD>(WSAGetLastError()));
    }
    closesocket(s);
  }
  FreeAddrInfoW(liste);
  if (abgelaufen || Uhr::now() >= ende) return basis::Error("keine Verbindung binnen " + FristText(frist));
  return letzter;
}

void SocketSchliessen(std::intptr_t socket) {
  if (static_cast<SOCKET>(socket) != INVALID_SOCKET) closesocket(static_cast<SOCKET>(socket));
}

struct SigpipeAbwehr::Impl {};

SigpipeAbwehr::SigpipeAbwehr() = default;
SigpipeAbwehr::~SigpipeAbwehr() = default;

}  // namespace vtro::plattform
