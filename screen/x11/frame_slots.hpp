// The frame slots: `queueDepth` frames' worth of pixels, made once when
// capture starts. The capture thread fills a free slot and hands it to the
// output's queue; the slot comes back when the output returns, so at most
// `queueDepth` frames wait and the capture waits for a slot rather than
// allocating one. A frame that is still being made from the grab as it is
// read holds the grab: no slot is handed out for the next one until it is
// back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture.hpp"
#include "change_tracking.hpp"
#include "xcb_connection.hpp"

namespace veyra::screen::x11 {

// One frame slot: the pixels of a frame and its attachments, handed to the
// output as a sample and reused once the output returns.
class Slot final : public SampleBuffer {
 public:
  Slot() : attachments_(1) { attachments_[0][std::string(SCStreamFrameInfoStatus)] = std::int64_t(0); }
  bool isValid() const override { return true; }
  const PixelBuffer* imageBuffer() const override { return hasImage_ ? &pixels : nullptr; }
  const std::vector<AttachmentDictionary>* sampleAttachments() const override { return &attachments_; }

  void setStatus(FrameStatus status) {
    hasImage_ = status == FrameStatus::complete;
    attachments_[0].begin()->second = std::int64_t(status);
  }

  PixelBuffer pixels;
  std::unique_ptr<ShmSegment> shared;     // when the display is grabbed straight into the slot
  std::unique_ptr<std::uint8_t[]> owned;  // when a scaled copy lands here
  // Where the display changed since this slot's scaled picture was made.
  Staleness stale;
  // Whether the frame's rows are made from the grab itself as they are
  // read (scaled strip by strip): the next grab then waits for it.
  bool readsGrab = false;

 private:
  bool hasImage_ = false;
  std::vector<AttachmentDictionary> attachments_;
};

class SlotPool {
 public:
  // How often `take`, while no slot is free, calls its watch.
  static constexpr std::chrono::milliseconds kWatchInterval{100};

  explicit SlotPool(int count) : slots_(std::size_t(count)) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Every slot, for setting up and for bookkeeping of the capture thread.
  std::vector<Slot>& slots() { return slots_; }

  // A free slot once `due` has come and no frame out holds the grab; null when the pool is stopped, or when
  // `watch` says false (`lost` set) while every slot is taken. That happens
  // when the reader of the frames has stopped reading and the output
  // blocks: `watch` keeps an eye on the X server meanwhile, so that its loss
  // is reported without waiting for the reader.
  Slot* take(std::chrono::steady_clock::time_point due, const std::function<bool()>& watch, bool& lost);
  // Returns a slot taken before.
  void giveBack(Slot& slot);
  // Makes every `take` return null from now on.
  void stop();
  // Waits until every slot taken has come back.
  void waitUntilAllBack();

 private:
  std::vector<Slot> slots_;
  std::vector<bool> busy_ = std::vector<bool>(slots_.size());
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

}  // namespace veyra::screen::x11
