// What changed on the display: Damage reports whether anything did since the
// last frame, so that an unchanged display costs no grab; at the usual 1.5x
// reduction its region says where, so that only those parts are grabbed and
// scaled again, and each frame slot remembers where its own picture has
// fallen behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include "geometry.hpp"
#include "xcb_connection.hpp"

namespace veyra::screen::x11 {

// More changed rectangles than this are grabbed as the whole display.
inline constexpr int kMaxAreas = 64;

// Where the display changed since one scaled picture was made, in whole
// blocks of the 1.5x pass; everywhere when `all`.
struct Staleness {
  std::vector<Area> areas;
  bool all = true;

  void markAll() {
    all = true;
    areas.clear();
  }
  void markUpToDate() {
    all = false;
    areas.clear();
  }
  // Adds `changed`; too many rectangles make the whole picture stale.
  void add(const std::vector<Area>& changed);
};

class ChangeTracker {
 public:
  explicit ChangeTracker(Connection& connection) : connection_(connection) {}
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  // Starts watching the root window; with `regions`, the changes are also
  // kept as a region for `takeChangedAreas`. Needs DAMAGE and XFIXES.
  std::optional<std::string> start(bool regions);
  // Stops watching, when the connection still stands.
  void stop();

  // Takes what the server has sent (change reports) and tells whether the
  // connection still stands. Only the capture thread reads events.
  bool takeEvents();
  // Whether a change was reported since the last `take...`.
  bool changed() const { return damaged_; }

  // Forgets the changes so far: the whole display is grabbed now.
  void takeAll();
  // Takes the changes so far and tells what to grab again of the monitor
  // `m`: the changed rectangles and where the cursor was (`cursorBefore`)
  // and is (`cursorNow`), each widened to whole 3 x 3 blocks. Nothing when
  // that is more than half the display, which is then grabbed whole.
  std::variant<std::optional<std::vector<Area>>, CaptureError> takeChangedAreas(const Monitor& m,
                                                                                std::optional<Area> cursorBefore,
                                                                                std::optional<Area> cursorNow);

 private:
  Connection& connection_;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t changes_ = 0;
  std::uint8_t damageFirstEvent_ = 0;
  bool damaged_ = false;
};

}  // namespace veyra::screen::x11
