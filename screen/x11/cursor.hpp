// The cursor, which X11 keeps out of a grab: XFixes gives its image and
// place, and the capture draws it into each frame itself.
#pragma once

#include <cstdint>
#include <optional>
#include <xcb/xfixes.h>

#include "geometry.hpp"

namespace veyra::screen::x11 {

// What decides whether the cursor looks different in the next frame: its
// image (XFixes' serial) and its place.
struct CursorState {
  std::uint32_t serial = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  bool operator==(const CursorState&) const = default;
};

inline CursorState stateOf(const xcb_xfixes_get_cursor_image_reply_t& cursor) {
  return CursorState{cursor.cursor_serial, cursor.x, cursor.y};
}

// Where the cursor covers the monitor `m`, in its pixels; nothing when it
// is off the monitor.
std::optional<Area> cursorArea(const xcb_xfixes_get_cursor_image_reply_t& cursor, const Monitor& m);

// Blends the premultiplied ARGB cursor image over a BGRX frame whose top-left
// corner sits at (originX, originY) on the root window.
void drawCursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, std::uint8_t* frame, int frameWidth, int frameHeight,
                int originX, int originY);

}  // namespace veyra::screen::x11
