#include "stream_x11.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <libyuv/scale_argb.h>
#include <xcb/shm.h>

#include "grab_decision.hpp"
#include "scale_three_to_two.hpp"
#include "serial_queue.hpp"

namespace veyra::screen::x11 {
namespace {

// Larger frames than this are no screen we know of and would only make the
// slots' memory run away.
constexpr std::int64_t kMaxFrameSide = 16384;
constexpr int kMaxQueueDepth = 16;

}  // namespace

X11Stream::X11Stream(std::shared_ptr<Connection> connection, std::optional<Monitor> monitor,
                     const StreamConfiguration& configuration, StreamDelegate& delegate)
    : connection_(std::move(connection)),
      monitor_(monitor),
      configuration_(configuration),
      delegate_(delegate),
      changes_(*connection_) {}

X11Stream::~X11Stream() {
  if (pool_) pool_->stop();
  if (thread_.joinable()) thread_.join();
  // Frames still queued point into the slots.
  if (pool_) pool_->waitUntilAllBack();
  changes_.stop();
}

std::variant<std::monostate, CaptureError> X11Stream::addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                                      std::shared_ptr<SerialQueue> queue) {
  if (type != StreamOutputType::screen) return CaptureError{"this display stream only delivers screen frames"};
  if (output_ != nullptr) return CaptureError{"the stream already has a screen output"};
  if (!queue) return CaptureError{"a stream output needs a queue to deliver on"};
  output_ = &output;
  queue_ = std::move(queue);
  return {};
}

std::variant<std::monostate, CaptureError> X11Stream::startCapture() {
  if (auto problem = prepare()) return CaptureError{*problem};
  thread_ = std::thread([this] { capture(); });
  return {};
}

std::optional<std::string> X11Stream::prepare() {
  const StreamConfiguration& config = configuration_;
  if (thread_.joinable()) return "the stream is already capturing";
  if (output_ == nullptr) return "the stream has no screen output";
  if (!monitor_) return "the display is no longer connected";
  captured_ = *monitor_;
  if (config.width < 1 || config.height < 1 || config.width > kMaxFrameSide || config.height > kMaxFrameSide)
    return "frames of " + std::to_string(config.width) + " x " + std::to_string(config.height) +
           " pixels are outside 1 ... " + std::to_string(kMaxFrameSide) + " pixels a side";
  if (config.pixelFormat != kPixelFormat32BGRA) return "only 32-bit BGRA frames can be captured";
  if (config.minimumFrameInterval.timescale <= 0 || config.minimumFrameInterval.value < 0)
    return "the minimum frame interval is not a time";
  if (config.queueDepth < 1 || config.queueDepth > kMaxQueueDepth)
    return "the queue depth must be between 1 and " + std::to_string(kMaxQueueDepth);

  xcb_connection_t* c = connection_->c;
  if (xcb_connection_has_error(c)) return kConnectionLost.localizedDescription;
  if (auto problem = checkPixelFormat()) return problem;

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm == nullptr || !shm->present) return "the X server cannot share memory with this process (MIT-SHM)";

  const bool scaled = config.width != monitor_->width || config.height != monitor_->height;
  // With the 1.5x pass every 3 x 3 block of the display makes its 2 x 2
  // block of the frame on its own, so only the blocks that changed need
  // grabbing and scaling again: they are grabbed into `patch_` and
  // copied into the kept display picture in `staging_`.
  const bool threeToTwo =
      scaled && config.width * 3 == monitor_->width * 2 && config.height * 3 == monitor_->height * 2;
  if (auto problem = changes_.start(threeToTwo)) return problem;

  const std::size_t frameBytes = std::size_t(config.width) * std::size_t(config.height) * 4;
  std::string problem;
  if (scaled) {
    staging_ = ShmSegment::make(c, std::size_t(monitor_->width) * monitor_->height * 4, problem);
    if (!staging_) return problem;
  }
  if (threeToTwo) {
    patch_ = ShmSegment::make(c, std::size_t(monitor_->width) * monitor_->height * 4, problem);
    if (!patch_) return problem;
  }
  // At 1.5x with the vector pass at hand, frames grabbed whole go to the
  // encoder as strips scaled on the way.
  stripped_ = threeToTwo && canScaleThreeToTwo();
  if (stripped_) strips_.setSource(staging_->data(), monitor_->width * 4, int(config.width), int(config.height));
  pool_ = std::make_unique<SlotPool>(config.queueDepth);
  for (Slot& slot : pool_->slots()) {
    if (scaled) {
      slot.owned = std::make_unique<std::uint8_t[]>(frameBytes);
    } else {
      slot.shared = ShmSegment::make(c, frameBytes, problem);
      if (!slot.shared) return problem;
    }
    slot.pixels = scaledPicture(slot);
  }
  xcb_flush(c);
  if (xcb_connection_has_error(c)) return kConnectionLost.localizedDescription;
  return std::nullopt;
}

// Frames are handed on as they come from the server, so its pixels must
// already be 32-bit blue-green-red in memory order.
std::optional<std::string> X11Stream::checkPixelFormat() const {
  const xcb_setup_t* setup = xcb_get_setup(connection_->c);
  const xcb_screen_t* screen = connection_->screen;
  int bitsPerPixel = 0;
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format))
    if (format.data->depth == screen->root_depth) bitsPerPixel = format.data->bits_per_pixel;
  const xcb_visualtype_t* visual = nullptr;
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem && !visual; xcb_depth_next(&depth))
    for (auto type = xcb_depth_visuals_iterator(depth.data); type.rem; xcb_visualtype_next(&type))
      if (type.data->visual_id == screen->root_visual) visual = type.data;
  if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || visual == nullptr ||
      visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
    return "the display's pixels are not 32-bit BGRX (depth " + std::to_string(screen->root_depth) + ")";
  return std::nullopt;
}

void X11Stream::capture() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      double(configuration_.minimumFrameInterval.value) / configuration_.minimumFrameInterval.timescale));
  auto due = Clock::now();
  bool lost = false;
  const auto watch = [this] { return changes_.takeEvents(); };
  while (Slot* slot = pool_->take(due, watch, lost)) {
    const auto tick = Clock::now();
    due = std::max(due + interval, tick);
    if (auto error = fill(*slot)) {
      pool_->giveBack(*slot);
      delegate_.didStopWithError(*error);
      return;
    }
    queue_->async([this, slot] {
      output_->didOutputSampleBuffer(*slot, StreamOutputType::screen);
      pool_->giveBack(*slot);
    });
  }
  if (lost) delegate_.didStopWithError(kConnectionLost);
}

std::optional<CaptureError> X11Stream::fill(Slot& slot) {
  xcb_connection_t* c = connection_->c;
  slot.readsGrab = false;
  if (!changes_.takeEvents()) return kConnectionLost;

  // A frame that is grabbed whole whatever the cursor did asks for its
  // grab together with the cursor: one wait for the server instead of two
  // or three. The grab goes first, so that the cursor's reply follows it at
  // once and the wait is for the grab alone.
  GrabState state{first_, changes_.changed(), false, partial_, wholeAhead_ > 0};
  const bool wholeAnyway = grabsWholeWhateverTheCursor(state);
  std::optional<xcb_shm_get_image_cookie_t> grabAsked;
  if (wholeAnyway) {
    changes_.takeAll();
    grabAsked = askWhole(slot);
    if (partial_ && wholeAhead_ > 0) --wholeAhead_;
  }
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorAsked;
  if (configuration_.showsCursor) cursorAsked = xcb_xfixes_get_cursor_image(c);

  std::optional<Reply<xcb_xfixes_get_cursor_image_reply_t>> cursor;
  CursorState cursorNow;
  if (cursorAsked) {
    xcb_generic_error_t* error = nullptr;
    cursor.emplace(xcb_xfixes_get_cursor_image_reply(c, *cursorAsked, &error));
    Reply<xcb_generic_error_t> owned(error);
    if (!*cursor) {
      if (grabAsked) xcb_discard_reply(c, grabAsked->sequence);
      return requestFailure(c, "reading the cursor", error);
    }
    cursorNow = stateOf(*cursor->value);
  }
  state.cursorChanged = cursorNow != cursorShown_;
  const Grab grab = decideGrab(state);
  if (grab == Grab::idle) {
    slot.setStatus(FrameStatus::idle);
    return std::nullopt;
  }
  std::optional<Area> cursorAt;
  if (cursor) cursorAt = cursorArea(*cursor->value, captured_);
  const xcb_xfixes_get_cursor_image_reply_t* cursorImage = cursor ? cursor->value : nullptr;
  cursorShown_ = cursorNow;
  if (grab == Grab::areas) {
    auto areas = changes_.takeChangedAreas(captured_, cursorDrawn_, cursorAt);
    if (auto* error = std::get_if<CaptureError>(&areas)) return *error;
    if (auto& some = std::get<std::optional<std::vector<Area>>>(areas))
      return grabAreas(slot, *some, cursorImage, cursorAt);
    // Most of the display changed: so it may well go on for a while. The
    // changes are taken already.
    wholeAhead_ = kWholeAhead;
    grabAsked = askWhole(slot);
  } else if (!grabAsked) {
    changes_.takeAll();
    grabAsked = askWhole(slot);
  }
  return grabWhole(slot, *grabAsked, cursorImage, cursorAt);
}

xcb_shm_get_image_cookie_t X11Stream::askWhole(const Slot& slot) {
  const Monitor& m = captured_;
  const ShmSegment& target = staging_ ? *staging_ : *slot.shared;
  return xcb_shm_get_image(connection_->c, connection_->screen->root, m.x, m.y, m.width, m.height, ~0u,
                           XCB_IMAGE_FORMAT_Z_PIXMAP, target.id(), 0);
}

std::optional<CaptureError> X11Stream::grabWhole(Slot& slot, xcb_shm_get_image_cookie_t asked,
                                                 const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                                 std::optional<Area> cursorArea) {
  xcb_connection_t* c = connection_->c;
  const Monitor& m = captured_;
  ShmSegment& target = staging_ ? *staging_ : *slot.shared;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_shm_get_image_reply_t> grabbed(xcb_shm_get_image_reply(c, asked, &error));
  Reply<xcb_generic_error_t> grabError(error);
  if (!grabbed) return requestFailure(c, "grabbing the display", error);

  if (cursor) drawCursor(*cursor, target.data(), m.width, m.height, m.x, m.y);
  cursorDrawn_ = cursorArea;
  first_ = false;
  if (stripped_) {
    // The encoder reads the frame from the grab, scaled a strip at a
    // time; the slots' own scaled pictures all fall behind.
    slot.pixels = PixelBuffer{nullptr, configuration_.width, configuration_.height, 0, kPixelFormat32BGRA};
    slot.pixels.rows = &strips_;
    slot.readsGrab = true;
    partial_ = true;
    for (Slot& other : pool_->slots()) other.stale.markAll();
    slot.setStatus(FrameStatus::complete);
    return std::nullopt;
  }
  slot.pixels = scaledPicture(slot);
  // Area averaging: of what the grab holds, the picture that keeps the
  // most through the JPEG encoder. The usual 1.5x reduction has a pass
  // of its own; libyuv's box filter averages areas at reductions of 2x
  // and more and blends bilinearly below that.
  const bool threeToTwo =
      staging_ && scaleThreeToTwo(staging_->data(), m.width * 4, m.width, m.height, slot.owned.get(),
                                  int(configuration_.width) * 4, int(configuration_.width), int(configuration_.height));
  if (staging_ && !threeToTwo)
    libyuv::ARGBScale(staging_->data(), m.width * 4, m.width, m.height, slot.owned.get(), int(configuration_.width) * 4,
                      int(configuration_.width), int(configuration_.height), libyuv::kFilterBox);
  // From the next frame on, changes can be grabbed on their own.
  partial_ = threeToTwo && patch_ != nullptr;
  for (Slot& other : pool_->slots()) other.stale.markAll();
  slot.stale.markUpToDate();
  slot.setStatus(FrameStatus::complete);
  return std::nullopt;
}

std::optional<CaptureError> X11Stream::grabAreas(Slot& slot, const std::vector<Area>& areas,
                                                 const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                                 std::optional<Area> cursorArea) {
  xcb_connection_t* c = connection_->c;
  const Monitor& m = captured_;
  const std::size_t stride = std::size_t(m.width) * 4;
  // All requests first, then the replies: one wait for the server.
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  std::vector<std::size_t> offsets;
  std::size_t offset = 0;
  for (const Area& area : areas) {
    cookies.push_back(xcb_shm_get_image(
        c, connection_->screen->root, std::int16_t(m.x + area.x), std::int16_t(m.y + area.y), std::uint16_t(area.width),
        std::uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, patch_->id(), std::uint32_t(offset)));
    offsets.push_back(offset);
    offset += std::size_t(area.width) * area.height * 4;
  }
  std::optional<CaptureError> problem;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> grabbed(xcb_shm_get_image_reply(c, cookies[i], &error));
    Reply<xcb_generic_error_t> grabError(error);
    if (!grabbed) {
      if (!problem) problem = requestFailure(c, "grabbing the display", error);
      continue;
    }
    const Area& area = areas[i];
    const std::uint8_t* from = patch_->data() + offsets[i];
    std::uint8_t* to = staging_->data() + std::size_t(area.y) * stride + std::size_t(area.x) * 4;
    for (int row = 0; row < area.height; ++row)
      std::memcpy(to + row * stride, from + std::size_t(row) * area.width * 4, std::size_t(area.width) * 4);
  }
  if (problem) return problem;
  if (cursor) drawCursor(*cursor, staging_->data(), m.width, m.height, m.x, m.y);
  cursorDrawn_ = cursorArea;

  for (Slot& other : pool_->slots()) other.stale.add(areas);
  const int dstStride = int(configuration_.width) * 4;
  if (slot.stale.all) {
    scaleThreeToTwo(staging_->data(), int(stride), m.width, m.height, slot.owned.get(), dstStride,
                    int(configuration_.width), int(configuration_.height));
  } else {
    for (const Area& area : slot.stale.areas)
      scaleThreeToTwo(staging_->data() + std::size_t(area.y) * stride + std::size_t(area.x) * 4, int(stride),
                      area.width, area.height,
                      slot.owned.get() + std::size_t(area.y / 3 * 2) * dstStride + std::size_t(area.x / 3 * 2) * 4,
                      dstStride, area.width / 3 * 2, area.height / 3 * 2);
  }
  slot.stale.markUpToDate();
  slot.pixels = scaledPicture(slot);
  slot.setStatus(FrameStatus::complete);
  return std::nullopt;
}

PixelBuffer X11Stream::scaledPicture(const Slot& slot) const {
  std::uint8_t* pixels = slot.owned ? slot.owned.get() : slot.shared->data();
  return PixelBuffer{pixels, configuration_.width, configuration_.height, configuration_.width * 4, kPixelFormat32BGRA};
}

}  // namespace veyra::screen::x11
