// The frames queue where there is no dispatch library: a thread of our own
// draining a ring of work items.
#include "serial_queue.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace veyra::screen {

// State sits behind a unique_ptr so the worker thread can hold a raw pointer to it that stays
// valid until the destructor joins. ring is a circular buffer: head indexes the oldest item and
// count says how many are queued. ring, head, count and closing are only touched with mutex held.
struct SerialQueue::State {
  void drain();

  std::mutex mutex;
  std::condition_variable wake;
  // The ring starts with four slots and only ever doubles, so its size is never zero and the
  // modulo arithmetic below always has a divisor.
  std::vector<std::function<void()>> ring = std::vector<std::function<void()>>(4);
  std::size_t head = 0;
  std::size_t count = 0;
  bool closing = false;
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get()] { state->drain(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(state_->mutex);
    // closing is set under the lock so that drain's wait predicate cannot miss it. drain returns
    // only once count is 0, so items already queued still run before join returns.
    state_->closing = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

void SerialQueue::async(std::function<void()> work) {
  State& s = *state_;
  {
    std::lock_guard guard(s.mutex);
    if (s.count == s.ring.size()) {
      std::vector<std::function<void()>> grown(s.ring.size() * 2);
      // The items are copied oldest first, so the ring unwraps. For example, with size 4, head 2
      // and a full ring, old slots 2, 3, 0, 1 become new slots 0 to 3.
      for (std::size_t i = 0; i < s.count; ++i) grown[i] = std::move(s.ring[(s.head + i) % s.ring.size()]);
      s.ring = std::move(grown);
      s.head = 0;
    }
    s.ring[(s.head + s.count) % s.ring.size()] = std::move(work);
    ++s.count;
  }
  s.wake.notify_one();
}

void SerialQueue::State::drain() {
  std::unique_lock guard(mutex);
  for (;;) {
    wake.wait(guard, [this] { return count > 0 || closing; });
    if (count == 0) return;
    std::function<void()> work = std::move(ring[head]);
    ring[head] = nullptr;
    head = (head + 1) % ring.size();
    --count;
    // The lock is dropped while work runs, so async can enqueue meanwhile, including from inside
    // work itself.
    guard.unlock();
    work();
    // The callable and its captures are destroyed before the lock is taken again, so their
    // destructors run outside it.
    work = nullptr;
    guard.lock();
  }
}

}  // namespace veyra::screen
