/*
 * Holds a loopback listener open for the object's lifetime and never accepts from it.
 */
#include "testhilfe/stiller_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vtro::testhilfe {

StillerServer::StillerServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  // sin_port is still 0, so bind picks a free port and getsockname reads it back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    // A throwing constructor skips the destructor, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("Lauscher nicht anlegbar");
  }
  port_ = ntohs(a.sin_port);
}

StillerServer::~StillerServer() { ::close(fd_); }

}  // namespace vtro::testhilfe
