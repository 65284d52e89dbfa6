// The capture service on X11.
//
// Displays are RandR monitors (the primary one is the main display). A
// stream (stream_x11) grabs its monitor through MIT-SHM, so the pixels travel
// from the X server through shared memory without a copy in the socket; the
// parts it is made of each have a file: the connection and shared memory
// (xcb_connection), the frame slots and their hand-over between the capture
// thread and the output's queue (frame_slots), the cursor (cursor), and what
// changed on the display since the last frame (change_tracking).
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "capture.hpp"
#include "geometry.hpp"
#include "stream_x11.hpp"
#include "xcb_connection.hpp"

namespace veyra::screen {
namespace {

using x11::Connection;
using x11::kConnectionLost;
using x11::Monitor;
using x11::Reply;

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
    return std::make_unique<x11::X11Stream>(connection_, monitor, configuration, delegate);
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
      return "cannot reach the X server at DISPLAY=\"" + std::string(name) + "\": " + x11::connectionProblem(code);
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
