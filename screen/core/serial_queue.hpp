// A serial work queue: work items run one at a time, in the order they were
// queued, on a thread that is not the caller's. Frames go through one such
// queue, so the frame handler never runs beside itself.
//
// The queue itself is the platform's: on macOS a serial dispatch queue, which
// the capture service delivers on directly (serial_queue_dispatch.mm); where
// there is no dispatch library, a thread of our own (serial_queue_thread.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace veyra::screen {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what is still queued, then lets the queue go. Not to be called
  // from a work item of this queue.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `work`. On our own thread, a work item small enough for
  // std::function's inline storage (a capture of two pointers) costs no
  // allocation once the queue has grown to its working depth.
  void async(std::function<void()> work);

  // The platform's queue behind this one, defined by the file that
  // implements it; a capture backend that delivers on the platform's queue
  // itself reaches it here.
  struct State;
  State& state() const { return *state_; }

 private:
  std::string label_;
  std::unique_ptr<State> state_;
};

}  // namespace veyra::screen
