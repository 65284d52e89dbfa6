// Host clock, dispatch global queue and the renames with options.
//
// The clock counts ticks of CLOCK_MONOTONIC through a timebase (1/1 unless a
// test sets another), or stands still where a test froze it. The global
// queues share one pool of worker threads; delayed work waits on that clock,
// so with a frozen clock it runs when a test moves the clock past its time.

#include <darwin_stdio.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <mach/mach_time.h>
#include <standin/control.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

std::atomic<bool> gFrozen{false};
std::atomic<uint64_t> gFrozenTicks{0};
std::atomic<uint32_t> gNumer{1};
std::atomic<uint32_t> gDenom{1};

uint64_t monotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

__extension__ typedef unsigned __int128 Wide;

uint64_t nanosecondsToTicks(uint64_t ns) {
  return static_cast<uint64_t>(static_cast<Wide>(ns) * gDenom.load() / gNumer.load());
}

uint64_t ticksToNanoseconds(uint64_t ticks) {
  return static_cast<uint64_t>(static_cast<Wide>(ticks) * gNumer.load() / gDenom.load());
}

struct WorkItem {
  void* context;
  dispatch_function_t work;
};

// The one pool behind every global queue. It is never destroyed: detached
// workers may still wait on it while the process exits.
class Pool {
 public:
  void enqueue(WorkItem item) {
    {
      std::lock_guard lock(mutex_);
      startWorkersLocked();
      ready_.push_back(item);
    }
    wake_.notify_one();
  }

  void enqueueAt(uint64_t dueTicks, WorkItem item) {
    {
      std::lock_guard lock(mutex_);
      startWorkersLocked();
      delayed_.emplace(dueTicks, item);
    }
    wake_.notify_all();
  }

  // The clock moved under a test's hand: delayed work may be due.
  void clockMoved() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

  void waitIdle() {
    std::unique_lock lock(mutex_);
    for (;;) {
      promoteDueLocked();
      if (ready_.empty() && running_ == 0) return;
      idle_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  unsigned pendingDelayed() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(delayed_.size());
  }

  uint64_t nextDue() {
    std::lock_guard lock(mutex_);
    return delayed_.empty() ? UINT64_MAX : delayed_.begin()->first;
  }

 private:
  static constexpr int kWorkers = 4;

  void startWorkersLocked() {
    if (started_) return;
    started_ = true;
    for (int i = 0; i < kWorkers; ++i) std::thread([this] { serve(); }).detach();
  }

  void promoteDueLocked() {
    const uint64_t now = mach_absolute_time();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      promoteDueLocked();
      if (!ready_.empty()) {
        const WorkItem item = ready_.front();
        ready_.pop_front();
        ++running_;
        lock.unlock();
        item.work(item.context);
        lock.lock();
        --running_;
        idle_.notify_all();
        continue;
      }
      idle_.notify_all();
      if (delayed_.empty() || gFrozen.load()) {
        wake_.wait(lock);
      } else {
        const uint64_t now = mach_absolute_time();
        const uint64_t due = delayed_.begin()->first;
        const uint64_t waitNs = due > now ? ticksToNanoseconds(due - now) : 0;
        wake_.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(waitNs, 10000000)));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<WorkItem> ready_;
  std::multimap<uint64_t, WorkItem> delayed_;
  int running_ = 0;
  bool started_ = false;
};

Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

}  // namespace

// Every priority maps onto the one pool; the queue object only names it.
struct dispatch_queue_s {
  int unused;
};

extern "C" {

uint64_t mach_absolute_time(void) {
  if (gFrozen.load()) return gFrozenTicks.load();
  return nanosecondsToTicks(monotonicNanoseconds());
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return 4;  // invalid argument
  info->numer = gNumer.load();
  info->denom = gDenom.load();
  return KERN_SUCCESS;
}

dispatch_queue_t dispatch_get_global_queue(intptr_t priority, uintptr_t) {
  std::ignore = priority;  // one pool serves every priority
  static dispatch_queue_s global{0};
  return &global;
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  const uint64_t base = when == DISPATCH_TIME_NOW ? mach_absolute_time() : when;
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  if (delta <= 0) return base;
  return base + nanosecondsToTicks(static_cast<uint64_t>(delta));
}

void dispatch_async_f(dispatch_queue_t, void* context, dispatch_function_t work) { pool().enqueue({context, work}); }

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t, void* context, dispatch_function_t work) {
  if (when == DISPATCH_TIME_FOREVER) return;  // never due
  pool().enqueueAt(when, {context, work});
}

// ---- test controls ------------------------------------------------------------------

void standin_clock_freeze(uint64_t ticks) {
  gFrozenTicks.store(ticks);
  gFrozen.store(true);
  pool().clockMoved();
}

void standin_clock_set(uint64_t ticks) {
  gFrozenTicks.store(ticks);
  pool().clockMoved();
}

void standin_clock_advance(uint64_t ticks) {
  gFrozenTicks.fetch_add(ticks);
  pool().clockMoved();
}

void standin_clock_thaw(void) {
  gFrozen.store(false);
  pool().clockMoved();
}

void standin_clock_set_timebase(uint32_t numer, uint32_t denom) {
  if (numer == 0 || denom == 0) return;
  gNumer.store(numer);
  gDenom.store(denom);
}

void standin_dispatch_wait_idle(void) { pool().waitIdle(); }

unsigned standin_dispatch_pending_delayed(void) { return pool().pendingDelayed(); }

uint64_t standin_dispatch_next_due_ticks(void) { return pool().nextDue(); }

}  // extern "C"

// ---- renames with options --------------------------------------------------------

extern "C" {

// Darwin's renames with options over Linux's renameat2: RENAME_SWAP is
// RENAME_EXCHANGE, RENAME_EXCL is RENAME_NOREPLACE. The errors keep their
// meaning except that Linux says ENOSYS or EOPNOTSUPP where Darwin says
// ENOTSUP; a Linux file system without the exchange answers EINVAL, which
// passes through (Darwin would say ENOTSUP: callers take both as "cannot").
int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  constexpr unsigned int kKnown = RENAME_SWAP | RENAME_EXCL;
  if ((flags & ~kKnown) != 0 || flags == kKnown) {
    errno = EINVAL;
    return -1;
  }
  const unsigned int linuxFlags = (flags & RENAME_SWAP)   ? RENAME_EXCHANGE
                                  : (flags & RENAME_EXCL) ? RENAME_NOREPLACE
                                                          : 0;
  if (::renameat2(fromfd, from, tofd, to, linuxFlags) == 0) return 0;
  if (linuxFlags != 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) errno = ENOTSUP;
  return -1;
}

int renamex_np(const char* from, const char* to, unsigned int flags) {
  return renameatx_np(AT_FDCWD, from, AT_FDCWD, to, flags);
}

}  // extern "C"
