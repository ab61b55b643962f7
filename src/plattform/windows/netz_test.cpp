// Outgoing TCP with a deadline on Windows, against loopback listeners of the test.
#include "plattform/netz.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

namespace vtro::plattform {
namespace {

using namespace std::chrono_literals;

// A listening IPv4 loopback socket on a free port.
struct Lauscher {
  Lauscher() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int l = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      ADD_FAILURE() << "kein Lauscher";
    port = std::to_string(ntohs(a.sin_port));
  }
  ~Lauscher() {
    closesocket(fd);
    WSACleanup();
  }
  SOCKET fd = INVALID_SOCKET;
  std::string port;
};

TEST(TcpVerbinden, VerbindetUndLiefertEinenNichtBlockierendenSocket) {
  Lauscher l;
  auto s = TcpVerbinden("127.0.0.1", l.port, 2s);
  ASSERT_TRUE(s) << s.error().Text();
  char c;
  EXPECT_EQ(recv(static_cast<SOCKET>(*s), &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  SocketSchliessen(*s);
}

TEST(TcpVerbinden, AbgelehnterPort) {
  std::string port;
  {
    Lauscher l;
    port = l.port;
  }
  auto s = TcpVerbinden("127.0.0.1", port, 5s);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Text().empty());
}

}  // namespace
}  // namespace vtro::plattform
