// The capture service on X11.
//
// Displays are RandR monitors (the primary one is the main display); a
// stream grabs its monitor through MIT-SHM, so the pixels travel from the X
// server through shared memory without a copy in the socket, draws the
// XFixes cursor image in, scales by area averaging into one of `queueDepth` frame
// slots and hands the slot to the output's queue. A slot goes back to the
// pool when the output returns, so at most `queueDepth` frames wait and the
// capture thread waits for a slot rather than allocating one. Damage tells
// whether anything changed since the last frame; when nothing did, the frame
// is delivered as idle without a grab. At the usual 1.5x reduction it also
// tells what changed: only those parts (and the cursor) are grabbed again
// into the kept picture of the display and scaled again into the slot.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <libyuv/scale_argb.h>

#include "capture.hpp"
#include "scale_three_to_two.hpp"
#include "serial_queue.hpp"

namespace veyra::screen {
namespace {

// Larger frames than this are no screen we know of and would only make the
// slots' memory run away.
constexpr std::int64_t kMaxFrameSide = 16384;
constexpr int kMaxQueueDepth = 16;
// More changed rectangles than this are grabbed as the whole display.
constexpr int kMaxAreas = 64;

const CaptureError kConnectionLost{"the connection to the X server was lost"};

// How often the capture, while no frame slot is free, looks whether the X
// server is still there.
constexpr std::chrono::milliseconds kWatchInterval{100};

// Replies from xcb are malloc'd and freed by the caller.
template <class T>
struct Reply {
  T* value = nullptr;
  explicit Reply(T* reply) : value(reply) {}
  ~Reply() { std::free(value); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

std::string connectionProblem(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension the display needs is missing";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name is not valid";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "the X server could not be reached";
  }
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

struct Monitor {
  std::uint32_t id = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool primary = false;
};

// A System V shared-memory segment attached both here and in the X server.
// It is marked for removal as soon as both sides hold it, so nothing is left
// behind however the process ends.
class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> make(xcb_connection_t* c, std::size_t size, std::string& problem) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      problem = std::string("no shared memory for a frame: ") + std::strerror(errno);
      return nullptr;
    }
    void* data = shmat(id, nullptr, 0);
    if (reinterpret_cast<std::intptr_t>(data) == -1) {  // shmat's (void*) -1
      problem = std::string("no shared memory for a frame: ") + std::strerror(errno);
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    auto segment = std::unique_ptr<ShmSegment>(new ShmSegment(c, static_cast<std::uint8_t*>(data)));
    segment->seg_ = xcb_generate_id(c);
    Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg_, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(c)) {
      segment->seg_ = 0;
      problem = "the X server cannot share memory with this process (MIT-SHM)";
      return nullptr;
    }
    return segment;
  }
  ~ShmSegment() {
    if (seg_ != 0) xcb_shm_detach(c_, seg_);
    shmdt(data_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t id() const { return seg_; }
  std::uint8_t* data() const { return data_; }

 private:
  ShmSegment(xcb_connection_t* c, std::uint8_t* data) : c_(c), data_(data) {}
  xcb_connection_t* c_;
  std::uint8_t* data_;
  xcb_shm_seg_t seg_ = 0;
};

// A rectangle of the display, in its pixels.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// `area` cut to the display's `width` x `height`; nothing when no pixel is
// left.
std::optional<Area> clipped(Area area, int width, int height) {
  const int left = std::max(area.x, 0), top = std::max(area.y, 0);
  const int right = std::min(area.x + area.width, width), bottom = std::min(area.y + area.height, height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Area{left, top, right - left, bottom - top};
}

// One frame slot: the pixels of a frame and its attachments, handed to the
// output as a sample and reused once the output returns.
class Slot final : public SampleBuffer {
 public:
  Slot() : attachments_(1) { attachments_[0][std::string(SCStreamFrameInfoStatus)] = std::int64_t(0); }
  bool isValid() const override { return true; }
  const PixelBuffer* imageBuffer() const override { return hasImage_ ? &pixels_ : nullptr; }
  const std::vector<AttachmentDictionary>* sampleAttachments() const override { return &attachments_; }

  void setStatus(FrameStatus status) {
    hasImage_ = status == FrameStatus::complete;
    attachments_[0].begin()->second = std::int64_t(status);
  }

  PixelBuffer pixels_;
  std::unique_ptr<ShmSegment> shared;     // when the display is grabbed straight into the slot
  std::unique_ptr<std::uint8_t[]> owned;  // when a scaled copy lands here
  bool busy = false;
  // Where the display changed since this slot's scaled picture was made,
  // in whole blocks of the 1.5x pass; everywhere when `allStale`.
  std::vector<Area> stale;
  bool allStale = true;

 private:
  bool hasImage_ = false;
  std::vector<AttachmentDictionary> attachments_;
};

struct CursorState {
  std::uint32_t serial = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  bool operator==(const CursorState&) const = default;
};

// Blends the premultiplied ARGB cursor image over a BGRX frame whose top-left
// corner sits at (originX, originY) on the root window.
void drawCursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, std::uint8_t* frame, int frameWidth, int frameHeight,
                int originX, int originY) {
  const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
  const int left = cursor.x - cursor.xhot - originX;
  const int top = cursor.y - cursor.yhot - originY;
  for (int row = std::max(0, -top); row < cursor.height && top + row < frameHeight; ++row) {
    std::uint8_t* pixel = frame + (std::size_t(top + row) * frameWidth + std::max(0, left)) * 4;
    for (int column = std::max(0, -left); column < cursor.width && left + column < frameWidth; ++column, pixel += 4) {
      const std::uint32_t argb = image[std::size_t(row) * cursor.width + column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      const std::uint32_t keep = 255 - alpha;
      pixel[0] = std::uint8_t((argb & 0xff) + (pixel[0] * keep + 127) / 255);
      pixel[1] = std::uint8_t(((argb >> 8) & 0xff) + (pixel[1] * keep + 127) / 255);
      pixel[2] = std::uint8_t(((argb >> 16) & 0xff) + (pixel[2] * keep + 127) / 255);
    }
  }
}

class X11Stream final : public Stream {
 public:
  X11Stream(std::shared_ptr<Connection> connection, std::optional<Monitor> monitor,
            const StreamConfiguration& configuration, StreamDelegate& delegate)
      : connection_(std::move(connection)), monitor_(monitor), configuration_(configuration), delegate_(delegate) {}

  ~X11Stream() override {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Frames still queued point into the slots.
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] {
      return std::none_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.busy; });
    });
    guard.unlock();
    if (damage_ != 0 && !xcb_connection_has_error(connection_->c)) {
      xcb_damage_destroy(connection_->c, damage_);
      if (changes_ != 0) xcb_xfixes_destroy_region(connection_->c, changes_);
      xcb_flush(connection_->c);
    }
  }

  std::variant<std::monostate, CaptureError> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                             std::shared_ptr<SerialQueue> queue) override {
    if (type != StreamOutputType::screen) return CaptureError{"this display stream only delivers screen frames"};
    if (output_ != nullptr) return CaptureError{"the stream already has a screen output"};
    if (!queue) return CaptureError{"a stream output needs a queue to deliver on"};
    output_ = &output;
    queue_ = std::move(queue);
    return {};
  }

  std::variant<std::monostate, CaptureError> startCapture() override {
    if (auto problem = prepare()) return CaptureError{*problem};
    thread_ = std::thread([this] { capture(); });
    return {};
  }

 private:
  std::optional<std::string> prepare() {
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
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (shm == nullptr || !shm->present) return "the X server cannot share memory with this process (MIT-SHM)";
    if (damage == nullptr || !damage->present) return "the X server does not report changes (DAMAGE)";
    if (xfixes == nullptr || !xfixes->present) return "the X server does not give out the cursor (XFIXES)";
    // Both extensions refuse every request until the client has said
    // which version it speaks.
    Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!fixesVersion || !damageVersion) return kConnectionLost.localizedDescription;
    damageFirstEvent_ = damage->first_event;

    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, connection_->screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);

    const bool scaled = config.width != monitor_->width || config.height != monitor_->height;
    const std::size_t frameBytes = std::size_t(config.width) * std::size_t(config.height) * 4;
    std::string problem;
    if (scaled) {
      staging_ = ShmSegment::make(c, std::size_t(monitor_->width) * monitor_->height * 4, problem);
      if (!staging_) return problem;
    }
    // With the 1.5x pass every 3 x 3 block of the display makes its 2 x 2
    // block of the frame on its own, so only the blocks that changed need
    // grabbing and scaling again: they are grabbed into `patch_` and
    // copied into the kept display picture in `staging_`.
    if (scaled && config.width * 3 == monitor_->width * 2 && config.height * 3 == monitor_->height * 2) {
      patch_ = ShmSegment::make(c, std::size_t(monitor_->width) * monitor_->height * 4, problem);
      if (!patch_) return problem;
      changes_ = xcb_generate_id(c);
      xcb_xfixes_create_region(c, changes_, 0, nullptr);
    }
    slots_ = std::vector<Slot>(std::size_t(config.queueDepth));
    for (Slot& slot : slots_) {
      std::uint8_t* pixels = nullptr;
      if (scaled) {
        slot.owned = std::make_unique<std::uint8_t[]>(frameBytes);
        pixels = slot.owned.get();
      } else {
        slot.shared = ShmSegment::make(c, frameBytes, problem);
        if (!slot.shared) return problem;
        pixels = slot.shared->data();
      }
      slot.pixels_ = PixelBuffer{pixels, config.width, config.height, config.width * 4, kPixelFormat32BGRA};
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return kConnectionLost.localizedDescription;
    return std::nullopt;
  }

  // Frames are handed on as they come from the server, so its pixels must
  // already be 32-bit blue-green-red in memory order.
  std::optional<std::string> checkPixelFormat() const {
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

  // A free slot once `due` has come; null when the stream stops, or when
  // the connection was lost (`lost` set) while every slot was taken. That
  // happens when the reader of the frames has stopped reading and the
  // output blocks: the server is still watched meanwhile, so that its loss
  // is reported without waiting for the reader.
  Slot* takeSlot(std::chrono::steady_clock::time_point due, bool& lost) {
    std::unique_lock guard(mutex_);
    if (changed_.wait_until(guard, due, [this] { return stopping_; })) return nullptr;
    Slot* slot = nullptr;
    const auto found = [&] {
      for (Slot& candidate : slots_)
        if (!candidate.busy) slot = &candidate;
      return stopping_ || slot != nullptr;
    };
    while (!changed_.wait_for(guard, kWatchInterval, found)) {
      guard.unlock();
      const bool connected = takeEvents();
      guard.lock();
      if (!connected) {
        lost = true;
        return nullptr;
      }
    }
    if (stopping_) return nullptr;
    slot->busy = true;
    return slot;
  }

  // Takes what the server has sent (change reports) and tells whether the
  // connection still stands. Only the capture thread reads events.
  bool takeEvents() {
    xcb_connection_t* c = connection_->c;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == damageFirstEvent_ + XCB_DAMAGE_NOTIFY) damaged_ = true;
      std::free(event);
    }
    return xcb_connection_has_error(c) == 0;
  }

  void giveBack(Slot& slot) {
    // Notified under the lock: the destructor may be waiting for this
    // very slot and free the condition variable as soon as it sees it.
    std::lock_guard guard(mutex_);
    slot.busy = false;
    changed_.notify_all();
  }

  void capture() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        double(configuration_.minimumFrameInterval.value) / configuration_.minimumFrameInterval.timescale));
    auto due = Clock::now();
    bool lost = false;
    while (Slot* slot = takeSlot(due, lost)) {
      const auto tick = Clock::now();
      due = std::max(due + interval, tick);
      if (auto error = fill(*slot)) {
        giveBack(*slot);
        delegate_.didStopWithError(*error);
        return;
      }
      queue_->async([this, slot] {
        output_->didOutputSampleBuffer(*slot, StreamOutputType::screen);
        giveBack(*slot);
      });
    }
    if (lost) delegate_.didStopWithError(kConnectionLost);
  }

  CaptureError failure(std::string_view what, const xcb_generic_error_t* error) const {
    if (xcb_connection_has_error(connection_->c)) return kConnectionLost;
    return CaptureError{std::string(what) + " failed (X error " +
                        std::to_string(error != nullptr ? error->error_code : 0) + ")"};
  }

  // Grabs the display into `slot`, or marks it idle when nothing changed.
  std::optional<CaptureError> fill(Slot& slot) {
    xcb_connection_t* c = connection_->c;
    if (!takeEvents()) return kConnectionLost;

    std::optional<Reply<xcb_xfixes_get_cursor_image_reply_t>> cursor;
    CursorState cursorNow;
    if (configuration_.showsCursor) {
      xcb_generic_error_t* error = nullptr;
      cursor.emplace(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
      Reply<xcb_generic_error_t> owned(error);
      if (!*cursor) return failure("reading the cursor", error);
      cursorNow = CursorState{(*cursor)->cursor_serial, (*cursor)->x, (*cursor)->y};
    }
    if (!first_ && !damaged_ && cursorNow == cursorShown_) {
      slot.setStatus(FrameStatus::idle);
      return std::nullopt;
    }
    damaged_ = false;
    const Monitor& m = captured_;
    std::optional<Area> cursorArea;
    if (cursor)
      cursorArea = clipped(Area{(*cursor)->x - (*cursor)->xhot - m.x, (*cursor)->y - (*cursor)->yhot - m.y,
                                (*cursor)->width, (*cursor)->height},
                           m.width, m.height);
    const xcb_xfixes_get_cursor_image_reply_t* cursorImage = cursor ? cursor->value : nullptr;
    cursorShown_ = cursorNow;
    if (partial_) {
      // Changes from here on count for the next frame.
      xcb_damage_subtract(c, damage_, XCB_NONE, changes_);
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_xfixes_fetch_region_reply_t> region(
          xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, changes_), &error));
      Reply<xcb_generic_error_t> regionError(error);
      if (!region) return failure("reading what changed on the display", error);
      if (auto areas = areasToGrab(*region.value, cursorArea)) return grabAreas(slot, *areas, cursorImage, cursorArea);
    } else {
      xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    }
    return grabWhole(slot, cursorImage, cursorArea);
  }

  // The whole display, grabbed into `staging_` (or the slot itself when
  // the frame is the display's own size) and scaled into the slot.
  std::optional<CaptureError> grabWhole(Slot& slot, const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                        std::optional<Area> cursorArea) {
    xcb_connection_t* c = connection_->c;
    const Monitor& m = captured_;
    ShmSegment& target = staging_ ? *staging_ : *slot.shared;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> grabbed(
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, connection_->screen->root, m.x, m.y, m.width, m.height, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, target.id(), 0),
                                &error));
    Reply<xcb_generic_error_t> grabError(error);
    if (!grabbed) return failure("grabbing the display", error);

    if (cursor) drawCursor(*cursor, target.data(), m.width, m.height, m.x, m.y);
    cursorDrawn_ = cursorArea;
    // Area averaging: of what the grab holds, the picture that keeps the
    // most through the JPEG encoder. The usual 1.5x reduction has a pass
    // of its own; libyuv's box filter averages areas at reductions of 2x
    // and more and blends bilinearly below that.
    const bool threeToTwo = staging_ && scaleThreeToTwo(staging_->data(), m.width * 4, m.width, m.height,
                                                        slot.owned.get(), int(configuration_.width) * 4,
                                                        int(configuration_.width), int(configuration_.height));
    if (staging_ && !threeToTwo)
      libyuv::ARGBScale(staging_->data(), m.width * 4, m.width, m.height, slot.owned.get(),
                        int(configuration_.width) * 4, int(configuration_.width), int(configuration_.height),
                        libyuv::kFilterBox);
    // From the next frame on, changes can be grabbed on their own.
    partial_ = threeToTwo && patch_ != nullptr;
    for (Slot& other : slots_) {
      other.allStale = true;
      other.stale.clear();
    }
    slot.allStale = false;
    first_ = false;
    slot.setStatus(FrameStatus::complete);
    return std::nullopt;
  }

  // What to grab again of a display that changed in `region` and shows
  // the cursor at `cursorArea`: the changed rectangles and where the
  // cursor was and is, each widened to whole 3 x 3 blocks. Nothing when
  // that is more than half the display, which is then grabbed whole.
  std::optional<std::vector<Area>> areasToGrab(const xcb_xfixes_fetch_region_reply_t& region,
                                               std::optional<Area> cursorArea) const {
    const Monitor& m = captured_;
    const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(&region);
    const int count = xcb_xfixes_fetch_region_rectangles_length(&region);
    if (count > kMaxAreas) return std::nullopt;
    std::vector<Area> areas;
    areas.reserve(std::size_t(count) + 2);
    for (int i = 0; i < count; ++i)
      areas.push_back(Area{rectangles[i].x - m.x, rectangles[i].y - m.y, rectangles[i].width, rectangles[i].height});
    if (cursorDrawn_) areas.push_back(*cursorDrawn_);
    if (cursorArea) areas.push_back(*cursorArea);
    std::vector<Area> blocks;
    std::int64_t pixels = 0;
    for (const Area& area : areas) {
      auto inside = clipped(area, m.width, m.height);
      if (!inside) continue;
      const int left = inside->x / 3 * 3, top = inside->y / 3 * 3;
      const int right = (inside->x + inside->width + 2) / 3 * 3;
      const int bottom = (inside->y + inside->height + 2) / 3 * 3;
      blocks.push_back(Area{left, top, right - left, bottom - top});
      pixels += std::int64_t(right - left) * (bottom - top);
    }
    if (pixels * 2 > std::int64_t(m.width) * m.height) return std::nullopt;
    return blocks;
  }

  // Grabs `areas` of the display into the kept picture in `staging_`,
  // draws the cursor in, and brings the slot's scaled picture up to date:
  // every area that changed since that picture was made is scaled again.
  std::optional<CaptureError> grabAreas(Slot& slot, const std::vector<Area>& areas,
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
      cookies.push_back(xcb_shm_get_image(c, connection_->screen->root, std::int16_t(m.x + area.x),
                                          std::int16_t(m.y + area.y), std::uint16_t(area.width),
                                          std::uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, patch_->id(),
                                          std::uint32_t(offset)));
      offsets.push_back(offset);
      offset += std::size_t(area.width) * area.height * 4;
    }
    std::optional<CaptureError> problem;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_shm_get_image_reply_t> grabbed(xcb_shm_get_image_reply(c, cookies[i], &error));
      Reply<xcb_generic_error_t> grabError(error);
      if (!grabbed) {
        if (!problem) problem = failure("grabbing the display", error);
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

    for (Slot& other : slots_) {
      if (other.allStale) continue;
      if (other.stale.size() + areas.size() > std::size_t(kMaxAreas)) {
        other.allStale = true;
        other.stale.clear();
      } else {
        other.stale.insert(other.stale.end(), areas.begin(), areas.end());
      }
    }
    const int dstStride = int(configuration_.width) * 4;
    if (slot.allStale) {
      scaleThreeToTwo(staging_->data(), int(stride), m.width, m.height, slot.owned.get(), dstStride,
                      int(configuration_.width), int(configuration_.height));
    } else {
      for (const Area& area : slot.stale)
        scaleThreeToTwo(staging_->data() + std::size_t(area.y) * stride + std::size_t(area.x) * 4, int(stride),
                        area.width, area.height,
                        slot.owned.get() + std::size_t(area.y / 3 * 2) * dstStride + std::size_t(area.x / 3 * 2) * 4,
                        dstStride, area.width / 3 * 2, area.height / 3 * 2);
    }
    slot.allStale = false;
    slot.stale.clear();
    slot.setStatus(FrameStatus::complete);
    return std::nullopt;
  }

  std::shared_ptr<Connection> connection_;
  std::optional<Monitor> monitor_;
  Monitor captured_;  // the monitor, once capture has started
  StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  std::shared_ptr<SerialQueue> queue_;

  std::unique_ptr<ShmSegment> staging_;
  std::unique_ptr<ShmSegment> patch_;
  xcb_xfixes_region_t changes_ = 0;
  bool partial_ = false;
  std::optional<Area> cursorDrawn_;
  std::vector<Slot> slots_;
  xcb_damage_damage_t damage_ = 0;
  std::uint8_t damageFirstEvent_ = 0;
  bool damaged_ = false;
  bool first_ = true;
  CursorState cursorShown_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

class X11CaptureService final : public CaptureService {
 public:
  std::variant<ShareableContent, CaptureError> getShareableContent(bool, bool) override {
    // X11 has no desktop or off-screen windows to leave out of a display
    // capture; the whole monitor is what is on it.
    if (auto problem = connect()) return CaptureError{*problem};
    xcb_connection_t* c = connection_->c;
    monitors_.clear();
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    Reply<xcb_randr_query_version_reply_t> version(
        randr != nullptr && randr->present ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)
                                           : nullptr);
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      Reply<xcb_randr_get_monitors_reply_t> listed(
          xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection_->screen->root, 1), nullptr));
      if (!listed) return CaptureError{"listing the displays failed"};
      for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.value); it.rem; xcb_randr_monitor_info_next(&it))
        monitors_.push_back(
            Monitor{it.data->name, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
    } else {
      // A server without monitor lists shows its one screen whole.
      const xcb_screen_t* screen = connection_->screen;
      monitors_.push_back(Monitor{screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
    }
    if (xcb_connection_has_error(c)) return kConnectionLost;
    ShareableContent content;
    for (const Monitor& m : monitors_) content.displays.push_back(Display{m.id, m.width, m.height});
    return content;
  }

  // The primary monitor; a server with none marked (Xvfb, a single
  // screen) has its first monitor as the main one, as the desktop starts
  // there.
  std::uint32_t mainDisplayID() override {
    for (const Monitor& m : monitors_)
      if (m.primary) return m.id;
    return monitors_.empty() ? 0 : monitors_.front().id;
  }

  std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    std::optional<Monitor> monitor;
    for (const Monitor& m : monitors_)
      if (m.id == filter.display.displayID) monitor = m;
    return std::make_unique<X11Stream>(connection_, monitor, configuration, delegate);
  }

 private:
  std::optional<std::string> connect() {
    if (connection_) return std::nullopt;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "cannot reach an X server: DISPLAY is not set";
    auto connection = std::make_shared<Connection>();
    int screenNumber = 0;
    connection->c = xcb_connect(name, &screenNumber);
    if (int code = xcb_connection_has_error(connection->c))
      return "cannot reach the X server at DISPLAY=\"" + std::string(name) + "\": " + connectionProblem(code);
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection->c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return "the X server at DISPLAY=\"" + std::string(name) + "\" has no such screen";
    connection->screen = screens.data;
    connection_ = std::move(connection);
    return std::nullopt;
  }

  std::shared_ptr<Connection> connection_;
  std::vector<Monitor> monitors_;
};

}  // namespace

std::unique_ptr<CaptureService> makeCaptureService() { return std::make_unique<X11CaptureService>(); }

}  // namespace veyra::screen
