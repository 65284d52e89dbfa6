/*
 * Defines pthread_mutex_lock in the test executable. Each call adds one to a process-wide count
 * while the calling thread's flag, set by a RealTimeSection, is on. It then forwards to the next
 * definition that dlsym(RTLD_NEXT) finds.
 */
#include "realtime_guard.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace veyra::umbra_test {
namespace {

thread_local bool tInRealTime = false;
std::atomic<long> gRealTimeLocks{0};

using LockFunction = int (*)(pthread_mutex_t*);
std::atomic<LockFunction> gNextLock{nullptr};

// Looked up on first use; threads racing here each look it up and store the same pointer.
LockFunction nextLock() {
  LockFunction next = gNextLock.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    gNextLock.store(next, std::memory_order_release);
  }
  return next;
}

}  // namespace

RealTimeSection::RealTimeSection() { tInRealTime = true; }
RealTimeSection::~RealTimeSection() { tInRealTime = false; }

long realTimeLocks() { return gRealTimeLocks.load(); }

}  // namespace veyra::umbra_test

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (veyra::umbra_test::tInRealTime) veyra::umbra_test::gRealTimeLocks.fetch_add(1);
  return veyra::umbra_test::nextLock()(mutex);
}
