/*
 * Runs work on a thread of its own: async adds each item at the ring's tail under the mutex and
 * wakes drain, which runs items from the head. The destructor sets closing_ and joins, and drain
 * returns only on an empty ring, so queued items still run.
 */
#include "serial_queue.hpp"

#include <utility>

namespace veyra::screen {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), ring_(4) {
    thread_ = std::thread([this] { drain(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(mutex_);
        if (count_ == ring_.size()) {
            // A full ring doubles and keeps its order: size 4 with head 3 moves slots 3, 0, 1, 2
            // to 0 ... 3.
            std::vector<std::function<void()>> grown(ring_.size() * 2);
            for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            ring_ = std::move(grown);
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = std::move(work);
        ++count_;
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    std::unique_lock guard(mutex_);
    for (;;) {
        wake_.wait(guard, [this] { return count_ > 0 || closing_; });
        if (count_ == 0) return;
        std::function<void()> work = std::move(ring_[head_]);
        ring_[head_] = nullptr;
        head_ = (head_ + 1) % ring_.size();
        --count_;
        // Unlocked while the item runs, so async calls are not held up meanwhile.
        guard.unlock();
        work();
        work = nullptr;
        guard.lock();
    }
}

}  // namespace veyra::screen
