// The writer-preferring read-write lock on Linux: a pthread rwlock of the writer-first kind.
#include "plattform/sperre.h"

#include <pthread.h>

namespace vtro::plattform {

struct RwSperre::Impl {
  pthread_rwlock_t rw;
};

RwSperre::RwSperre() : impl_(new Impl) {
  pthread_rwlockattr_t a;
  pthread_rwlockattr_init(&a);
  pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&impl_->rw, &a);
  pthread_rwlockattr_destroy(&a);
}
RwSperre::~RwSperre() { pthread_rwlock_destroy(&impl_->rw); }
void RwSperre::lock() { pthread_rwlock_wrlock(&impl_->rw); }
void RwSperre::unlock() { pthread_rwlock_unlock(&impl_->rw); }
void RwSperre::lock_shared() { pthread_rwlock_rdlock(&impl_->rw); }
void RwSperre::unlock_shared() { pthread_rwlock_unlock(&impl_->rw); }

}  // namespace vtro::plattform
