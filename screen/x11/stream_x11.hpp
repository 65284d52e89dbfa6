// One capture stream of a monitor: its thread grabs the monitor through
// MIT-SHM at the configured interval, draws the cursor in and hands a frame
// slot to the output's queue; when nothing changed the frame goes out as idle
// without a grab. At the usual 1.5x reduction a frame grabbed whole is
// scaled by area averaging strip by strip as the encoder reads it; other
// frames are scaled into the slot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>
#include <xcb/shm.h>

#include "capture.hpp"
#include "change_tracking.hpp"
#include "cursor.hpp"
#include "frame_slots.hpp"
#include "geometry.hpp"
#include "scale_three_to_two.hpp"
#include "xcb_connection.hpp"

namespace veyra::screen::x11 {

class X11Stream final : public Stream {
 public:
  X11Stream(std::shared_ptr<Connection> connection, std::optional<Monitor> monitor,
            const StreamConfiguration& configuration, StreamDelegate& delegate);
  ~X11Stream() override;
  X11Stream(const X11Stream&) = delete;
  X11Stream& operator=(const X11Stream&) = delete;

  std::variant<std::monostate, CaptureError> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                             std::shared_ptr<SerialQueue> queue) override;
  std::variant<std::monostate, CaptureError> startCapture() override;

 private:
  std::optional<std::string> prepare();
  std::optional<std::string> checkPixelFormat() const;
  // The capture thread.
  void capture();
  // Grabs the display into `slot`, or marks it idle when nothing changed.
  std::optional<CaptureError> fill(Slot& slot);
  // Asks for the whole display, into `staging_` (or the slot itself when
  // the frame is the display's own size).
  xcb_shm_get_image_cookie_t askWhole(const Slot& slot);
  // The whole display, as asked for, and scaled into the slot.
  std::optional<CaptureError> grabWhole(Slot& slot, xcb_shm_get_image_cookie_t asked,
                                        const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                        std::optional<Area> cursorArea);
  // Grabs `areas` of the display into the kept picture in `staging_`,
  // draws the cursor in, and brings the slot's scaled picture up to date:
  // every area that changed since that picture was made is scaled again.
  std::optional<CaptureError> grabAreas(Slot& slot, const std::vector<Area>& areas,
                                        const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                        std::optional<Area> cursorArea);
  // The slot's own picture of the frame, in memory.
  PixelBuffer scaledPicture(const Slot& slot) const;

  std::shared_ptr<Connection> connection_;
  std::optional<Monitor> monitor_;
  Monitor captured_;  // the monitor, once capture has started
  StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  std::shared_ptr<SerialQueue> queue_;

  ChangeTracker changes_;
  std::unique_ptr<ShmSegment> staging_;
  std::unique_ptr<ShmSegment> patch_;
  // The frame's rows scaled from `staging_` as the encoder reads them, at
  // the usual 1.5x reduction.
  ThreeToTwoRows strips_;
  bool stripped_ = false;
  bool partial_ = false;
  // Frames still to be grabbed whole, without asking what changed, once
  // most of the display has changed: while it goes on changing like that,
  // asking would cost a wait for the server per frame and tell nothing.
  static constexpr int kWholeAhead = 7;
  int wholeAhead_ = 0;
  std::optional<Area> cursorDrawn_;
  std::unique_ptr<SlotPool> pool_;
  bool first_ = true;
  CursorState cursorShown_;

  std::thread thread_;
};

}  // namespace veyra::screen::x11
