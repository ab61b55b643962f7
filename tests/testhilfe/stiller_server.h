// A TCP listener on the loopback that completes connections in the kernel and never answers:
// what a database server looks like that hangs. POSIX only.
#pragma once

namespace vtro::testhilfe {

class StillerServer {
 public:
  // Throws when no listener can be opened.
  StillerServer();
  ~StillerServer();
  StillerServer(const StillerServer&) = delete;
  StillerServer& operator=(const StillerServer&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vtro::testhilfe
