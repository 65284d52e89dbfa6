// Whether a real-time call waited on a lock. The test executable takes the
// place of the C library's pthread_mutex_lock for every module it loads, the
// driver bundles included, and counts each lock taken on a thread while it
// is inside a RealTimeSection; the lock itself is then taken as usual (by
// the sanitizer's interceptor where there is one).
#pragma once

namespace veyra::umbra_test {

// Marks the calling thread as inside a call that must not wait, for the
// section's lifetime. Sections do not nest.
class RealTimeSection {
 public:
  RealTimeSection();
  ~RealTimeSection();
  RealTimeSection(const RealTimeSection&) = delete;
  RealTimeSection& operator=(const RealTimeSection&) = delete;
};

// Mutex locks taken inside real-time sections, on any thread, since the
// process started.
long realTimeLocks();

}  // namespace veyra::umbra_test
