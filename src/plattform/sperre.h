// A read-write lock that lets a waiting writer go before readers that arrive after it, so a
// steady stream of reads cannot hold a change back indefinitely. Meets the standard's
// SharedMutex requirements for std::unique_lock and std::shared_lock.
#pragma once

#include <memory>

namespace vtro::plattform {

class RwSperre {
 public:
  RwSperre();
  ~RwSperre();
  RwSperre(const RwSperre&) = delete;
  RwSperre& operator=(const RwSperre&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtro::plattform
