// Where things are on the X server's screen: the monitors that are the
// displays, and rectangles of a display in its pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace veyra::screen::x11 {

struct Monitor {
  std::uint32_t id = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool primary = false;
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
inline std::optional<Area> clipped(Area area, int width, int height) {
  const int left = std::max(area.x, 0), top = std::max(area.y, 0);
  const int right = std::min(area.x + area.width, width), bottom = std::min(area.y + area.height, height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Area{left, top, right - left, bottom - top};
}

}  // namespace veyra::screen::x11
