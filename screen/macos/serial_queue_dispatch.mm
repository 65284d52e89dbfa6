// The frames queue on macOS: a serial dispatch queue of default attributes
// (no quality of service of its own, autorelease frequency and target
// inherited), so the capture service delivers each frame on it directly.
#include "serial_queue_dispatch.hpp"

#include <utility>

namespace veyra::screen {

struct SerialQueue::State {
  dispatch_queue_t queue;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_unique<State>()) {
  state_->queue = dispatch_queue_create(label_.c_str(), DISPATCH_QUEUE_SERIAL);
}

SerialQueue::~SerialQueue() {
  // Work still queued may point at what the owner frees next: let it run
  // first. The queue object itself goes once the last block holding it has.
  dispatch_sync(state_->queue, ^{});
}

void SerialQueue::async(std::function<void()> work) {
  // The block keeps its own copy of the work item.
  const std::function<void()> item = std::move(work);
  dispatch_async(state_->queue, ^{ item(); });
}

dispatch_queue_t dispatchQueue(const SerialQueue& queue) { return queue.state().queue; }

}  // namespace veyra::screen
