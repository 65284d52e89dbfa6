#include "frame_slots.hpp"

#include <algorithm>

namespace veyra::screen::x11 {

Slot* SlotPool::take(std::chrono::steady_clock::time_point due, const std::function<bool()>& watch, bool& lost) {
  std::unique_lock guard(mutex_);
  if (changed_.wait_until(guard, due, [this] { return stopping_; })) return nullptr;
  std::size_t found = slots_.size();
  // `readsGrab` is written by the capture thread alone, which is this one.
  const auto free = [&] {
    bool grabHeld = false;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (!busy_[i])
        found = i;
      else
        grabHeld = grabHeld || slots_[i].readsGrab;
    return stopping_ || (found < slots_.size() && !grabHeld);
  };
  while (!changed_.wait_for(guard, kWatchInterval, free)) {
    guard.unlock();
    const bool fine = watch();
    guard.lock();
    if (!fine) {
      lost = true;
      return nullptr;
    }
  }
  if (stopping_) return nullptr;
  busy_[found] = true;
  return &slots_[found];
}

void SlotPool::giveBack(Slot& slot) {
  // Notified under the lock: `waitUntilAllBack` may be waiting for this
  // very slot, and the pool may be freed as soon as it sees it.
  std::lock_guard guard(mutex_);
  busy_[std::size_t(&slot - slots_.data())] = false;
  changed_.notify_all();
}

void SlotPool::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void SlotPool::waitUntilAllBack() {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [this] { return std::none_of(busy_.begin(), busy_.end(), [](bool busy) { return busy; }); });
}

}  // namespace veyra::screen::x11
