/*
 * Finds where the XFixes cursor image lands on a monitor or frame by subtracting its hotspot and
 * the origin, and blends it, clipped to the bounds, over BGRX pixels.
 */
#include "cursor.hpp"

#include <algorithm>
#include <cstddef>

namespace veyra::screen::x11 {

std::optional<Area> cursorArea(const xcb_xfixes_get_cursor_image_reply_t& cursor, const Monitor& m) {
  // Example: cursor at x 500 with xhot 4 on a monitor at x 480 starts at pixel 16.
  return clipped(Area{cursor.x - cursor.xhot - m.x, cursor.y - cursor.yhot - m.y, cursor.width, cursor.height}, m.width,
                 m.height);
}

void drawCursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, std::uint8_t* frame, int frameWidth, int frameHeight,
                int originX, int originY) {
  const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
  const int left = cursor.x - cursor.xhot - originX;
  const int top = cursor.y - cursor.yhot - originY;
  // Rows above the frame are skipped by starting at -top; the loop stops at the frame's bottom.
  for (int row = std::max(0, -top); row < cursor.height && top + row < frameHeight; ++row) {
    std::uint8_t* pixel = frame + (std::size_t(top + row) * frameWidth + std::max(0, left)) * 4;
    for (int column = std::max(0, -left); column < cursor.width && left + column < frameWidth; ++column, pixel += 4) {
      const std::uint32_t argb = image[std::size_t(row) * cursor.width + column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      const std::uint32_t keep = 255 - alpha;
      // The premultiplied colour is added and the frame keeps 255 - alpha of itself, rounded;
      // alpha 255 replaces it outright.
      pixel[0] = std::uint8_t((argb & 0xff) + (pixel[0] * keep + 127) / 255);
      pixel[1] = std::uint8_t(((argb >> 8) & 0xff) + (pixel[1] * keep + 127) / 255);
      pixel[2] = std::uint8_t(((argb >> 16) & 0xff) + (pixel[2] * keep + 127) / 255);
    }
  }
}

}  // namespace veyra::screen::x11
