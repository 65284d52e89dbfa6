// A serial work queue on a thread of its own: work items run one at a time,
// in the order they were queued. Frames go through one such queue, so the
// frame handler never runs beside itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::screen {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues `work`. A work item small enough for std::function's inline
    // storage (a capture of two pointers) costs no allocation once the ring
    // has grown to the queue's working depth.
    void async(std::function<void()> work);

private:
    void drain();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace veyra::screen
