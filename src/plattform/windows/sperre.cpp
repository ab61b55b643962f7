// The read-write lock on Windows: a slim reader/writer lock. Its waiters are served in order
// of arrival, so readers arriving after a waiting writer queue behind it as well.
#include "plattform/sperre.h"

#include <windows.h>

namespace vtro::plattform {

struct RwSperre::Impl {
  SRWLOCK rw = SRWLOCK_INIT;
};

RwSperre::RwSperre() : impl_(new Impl) {}
RwSperre::~RwSperre() = default;
void RwSperre::lock() { AcquireSRWLockExclusive(&impl_->rw); }
void RwSperre::unlock() { ReleaseSRWLockExclusive(&impl_->rw); }
void RwSperre::lock_shared() { AcquireSRWLockShared(&impl_->rw); }
void RwSperre::unlock_shared() { ReleaseSRWLockShared(&impl_->rw); }

}  // namespace vtro::plattform
