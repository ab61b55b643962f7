// Outgoing TCP with a deadline and the SIGPIPE guard, against loopback listeners of the test.
#include "plattform/netz.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vtro::plattform {
namespace {

using namespace std::chrono_literals;

// A listening IPv4 loopback socket on a free port.
struct Lauscher {
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname writes
  // it back into `a`. Failures are recorded with ADD_FAILURE because the ASSERT macros cannot be
  // used in a constructor.
  explicit Lauscher(int warteschlange = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, warteschlange) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      ADD_FAILURE() << "kein Lauscher";
    port = std::to_string(ntohs(a.sin_port));
  }
  ~Lauscher() { ::close(fd); }
  int fd = -1;
  std::string port;
};

TEST(TcpVerbinden, VerbindetUndLiefertEinenNichtBlockierendenSocket) {
  Lauscher l;
  auto s = TcpVerbinden("127.0.0.1", l.port, 2s);
  ASSERT_TRUE(s) << s.error().Text();
  char c;
  // The listener never sends anything, so a blocking socket would hang here. No accept is needed
  // either: the kernel completes the handshake from the queue.
  EXPECT_EQ(::recv(static_cast<int>(*s), &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  SocketSchliessen(*s);
}

TEST(TcpVerbinden, AbgelehnterPortUndUnbekannterName) {
  std::string port;
  {
    // The inner scope closes the listener again, which leaves a port number that was just free and
    // has nobody listening.
    Lauscher l;
    port = l.port;
  }
  auto s = TcpVerbinden("127.0.0.1", port, 2s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Verbindung abgewiesen");

  // The top-level domain .invalid is reserved and never resolves. The wording depends on the
  // resolver, so only a non-empty text is expected.
  s = TcpVerbinden("gibt-es-nicht.invalid", "8443", 2s);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Text().empty());
}

TEST(TcpVerbinden, EndetAmLimitWennNiemandAnnimmt) {
  // A listener that never accepts: once its queue is full, the system drops further
  // connection requests and the dial waits.
  Lauscher l(0);
  std::vector<std::intptr_t> offen;
  bool abgelaufen = false;
  // Successful connections stay open in `offen` so that they keep filling the queue; 16 attempts
  // bound the loop if it never fills.
  for (int i = 0; i < 16 && !abgelaufen; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto s = TcpVerbinden("127.0.0.1", l.port, 250ms);
    if (s) {
      offen.push_back(*s);
      continue;
    }
    const auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.error().Text(), "keine Verbindung binnen 250 ms");
    // The lower bound catches a dial that gives up early, while the upper one leaves room for a
    // busy machine.
    EXPECT_GE(dauer, 250ms);
    EXPECT_LT(dauer, 2s);
    abgelaufen = true;
  }
  for (auto s : offen) SocketSchliessen(s);
  EXPECT_TRUE(abgelaufen);
}

bool sigpipeGesperrt() {
  sigset_t m;
  // With a null set nothing is changed and the current mask is only read.
  pthread_sigmask(SIG_BLOCK, nullptr, &m);
  return sigismember(&m, SIGPIPE) == 1;
}

bool sigpipeAnstehend() {
  sigset_t m;
  sigpending(&m);
  return sigismember(&m, SIGPIPE) == 1;
}

TEST(SigpipeAbwehr, SchreibenZuEinerVerschwundenenGegenstelleIstEinFehler) {
  // If SIGPIPE were already blocked, the guard would restore that state and the last expectation
  // would fail.
  ASSERT_FALSE(sigpipeGesperrt());
  int paar[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, paar), 0);
  ::close(paar[1]);
  {
    SigpipeAbwehr abwehr;
    EXPECT_TRUE(sigpipeGesperrt());
    EXPECT_EQ(::write(paar[0], "x", 1), -1);  // without the guard the process would end here
    EXPECT_EQ(errno, EPIPE);
    // The failed write raised the signal as well as returning EPIPE; blocked, it waits until the
    // guard's destructor collects it.
    EXPECT_TRUE(sigpipeAnstehend());
  }
  EXPECT_FALSE(sigpipeAnstehend()) << "der Schutz räumt das Signal ab";
  EXPECT_FALSE(sigpipeGesperrt()) << "und stellt die Maske wieder her";
  ::close(paar[0]);
}

TEST(FristText, SekundenOderMillisekunden) {
  EXPECT_EQ(FristText(10s), "10 s");
  EXPECT_EQ(FristText(300ms), "300 ms");
  // 1500 ms is no whole number of seconds, so it stays in milliseconds instead of being rounded.
  EXPECT_EQ(FristText(1500ms), "1500 ms");
}

}  // namespace
}  // namespace vtro::plattform
