// What a frame grabs, from what changed since the frame before.
#include <gtest/gtest.h>

#include <string>

#include "grab_decision.hpp"

using namespace veyra::screen::x11;

namespace {

std::string show(const GrabState& s) {
  return std::string("first ") + (s.first ? "yes" : "no") + ", display changed " + (s.displayChanged ? "yes" : "no") +
         ", cursor changed " + (s.cursorChanged ? "yes" : "no") + ", areas kept " + (s.areasKept ? "yes" : "no") +
         ", whole ahead " + (s.wholeAhead ? "yes" : "no");
}

TEST(GrabDecision, EachChangeGrabsWhatItNeedsAndNothingElse) {
  struct Row {
    GrabState state;  // first, display changed, cursor changed, areas kept, whole ahead
    Grab grab;
  };
  const Row rows[] = {
      // The first frame has nothing to build on.
      {{true, false, false, false, false}, Grab::whole},
      {{true, false, false, true, false}, Grab::whole},
      // Nothing changed: no grab, whatever the display did lately.
      {{false, false, false, false, false}, Grab::idle},
      {{false, false, false, true, false}, Grab::idle},
      {{false, false, false, true, true}, Grab::idle},
      // Only the cursor: where it was and is, or the whole display where
      // areas cannot be grabbed on their own.
      {{false, false, true, true, false}, Grab::areas},
      {{false, false, true, false, false}, Grab::whole},
      // The display changed.
      {{false, true, false, true, false}, Grab::areas},
      {{false, true, true, true, false}, Grab::areas},
      {{false, true, false, false, false}, Grab::whole},
      {{false, true, true, false, false}, Grab::whole},
      // ... while most of it has been changing lately.
      {{false, true, false, true, true}, Grab::whole},
      {{false, false, true, true, true}, Grab::areas},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.state));
    EXPECT_EQ(decideGrab(row.state), row.grab);
  }
}

// The grab of a frame whole whatever the cursor did is asked for before the
// cursor's reply: that frame must then be whole whatever the reply says, and
// a frame whose grab depends on the cursor must not have been asked for.
TEST(GrabDecision, AGrabAskedForBeforeTheCursorIsKnownIsTheOneDecided) {
  for (int bits = 0; bits < 16; ++bits) {
    GrabState still{(bits & 1) != 0, (bits & 2) != 0, false, (bits & 4) != 0, (bits & 8) != 0};
    GrabState moved = still;
    moved.cursorChanged = true;
    SCOPED_TRACE(show(still));
    EXPECT_EQ(grabsWholeWhateverTheCursor(still), grabsWholeWhateverTheCursor(moved));
    if (grabsWholeWhateverTheCursor(still)) {
      EXPECT_EQ(decideGrab(still), Grab::whole);
      EXPECT_EQ(decideGrab(moved), Grab::whole);
    } else {
      EXPECT_FALSE(decideGrab(still) == Grab::whole && decideGrab(moved) == Grab::whole)
          << "grabbed whole either way, but asked for only after the cursor's reply";
    }
  }
}

}  // namespace
