/*
 * Follows where the root window changed between frames through the DAMAGE and XFIXES extensions,
 * and keeps each frame slot's list of stale areas. start creates the damage object and, if asked,
 * an empty region. takeEvents drains the event queue and raises a flag on damage reports. takeAll
 * or takeChangedAreas then clear that flag and subtract the damage, so that later changes count
 * toward the next frame. Staleness gathers changed areas for each slot until there are too many,
 * and then falls back to the whole picture.
 */
#include "change_tracking.hpp"

#include <cstdlib>

namespace veyra::screen::x11 {

void Staleness::add(const std::vector<Area>& changed) {
  // A picture that is already wholly stale gains nothing from more areas.
  if (all) return;
  // With 60 areas held and 5 new ones, the total of 65 passes kMaxAreas (64). The list is then
  // dropped rather than grown.
  if (areas.size() + changed.size() > std::size_t(kMaxAreas))
    markAll();
  else
    areas.insert(areas.end(), changed.begin(), changed.end());
}

std::optional<std::string> ChangeTracker::start(bool regions) {
  xcb_connection_t* c = connection_.c;
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (damage == nullptr || !damage->present) return "the X server does not report changes (DAMAGE)";
  if (xfixes == nullptr || !xfixes->present) return "the X server does not give out the cursor (XFIXES)";
  // Both extensions refuse every request until the client has said
  // which version it speaks.
  Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  Reply<xcb_damage_query_version_reply_t> damageVersion(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  // A missing reply here means the connection failed.
  if (!fixesVersion || !damageVersion) return kConnectionLost.localizedDescription;
  // Damage events are numbered from this base; takeEvents needs it to recognise the notify event.
  damageFirstEvent_ = damage->first_event;

  damage_ = xcb_generate_id(c);
  // NON_EMPTY sends a report when the damage goes from empty to non-empty, so one report arrives
  // per subtract cycle.
  xcb_damage_create(c, damage_, connection_.screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  if (regions) {
    changes_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, changes_, 0, nullptr);
  }
  return std::nullopt;
}

void ChangeTracker::stop() {
  // Without a damage object, or over a broken connection, nothing is sent.
  if (damage_ == 0 || xcb_connection_has_error(connection_.c)) return;
  xcb_damage_destroy(connection_.c, damage_);
  if (changes_ != 0) xcb_xfixes_destroy_region(connection_.c, changes_);
  xcb_flush(connection_.c);
}

bool ChangeTracker::takeEvents() {
  xcb_connection_t* c = connection_.c;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    // The mask clears the bit that marks events sent through SendEvent, so those events match too.
    if ((event->response_type & 0x7f) == damageFirstEvent_ + XCB_DAMAGE_NOTIFY) damaged_ = true;
    std::free(event);
  }
  return xcb_connection_has_error(c) == 0;
}

void ChangeTracker::takeAll() {
  damaged_ = false;
  // XCB_NONE for both regions throws the damage away without keeping where it was.
  xcb_damage_subtract(connection_.c, damage_, XCB_NONE, XCB_NONE);
}

std::variant<std::optional<std::vector<Area>>, CaptureError> ChangeTracker::takeChangedAreas(
    const Monitor& m, std::optional<Area> cursorBefore, std::optional<Area> cursorNow) {
  xcb_connection_t* c = connection_.c;
  damaged_ = false;
  // Changes from here on count for the next frame.
  xcb_damage_subtract(c, damage_, XCB_NONE, changes_);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_xfixes_fetch_region_reply_t> region(
      xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, changes_), &error));
  Reply<xcb_generic_error_t> regionError(error);
  if (!region) return requestFailure(c, "reading what changed on the display", error);

  const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(region.value);
  const int count = xcb_xfixes_fetch_region_rectangles_length(region.value);
  // More than 64 rectangles means the whole monitor is grabbed.
  if (count > kMaxAreas) return std::nullopt;
  std::vector<Area> areas;
  areas.reserve(std::size_t(count) + 2);
  for (int i = 0; i < count; ++i)
    areas.push_back(Area{rectangles[i].x - m.x, rectangles[i].y - m.y, rectangles[i].width, rectangles[i].height});
  if (cursorBefore) areas.push_back(*cursorBefore);
  if (cursorNow) areas.push_back(*cursorNow);
  std::vector<Area> blocks;
  std::int64_t pixels = 0;
  for (const Area& area : areas) {
    auto inside = clipped(area, m.width, m.height);
    if (!inside) continue;
    // Left and top round down to a multiple of 3, right and bottom round up. For x 4 and width 5
    // this gives left 3 and right (4 + 5 + 2) / 3 * 3 = 9, a width of 6.
    const int left = inside->x / 3 * 3, top = inside->y / 3 * 3;
    const int right = (inside->x + inside->width + 2) / 3 * 3;
    const int bottom = (inside->y + inside->height + 2) / 3 * 3;
    blocks.push_back(Area{left, top, right - left, bottom - top});
    pixels += std::int64_t(right - left) * (bottom - top);
  }
  // Overlapping blocks are counted twice here. On 640 x 480, more than 153600 block pixels means
  // the whole monitor is grabbed.
  if (pixels * 2 > std::int64_t(m.width) * m.height) return std::nullopt;
  return blocks;
}

}  // namespace veyra::screen::x11
