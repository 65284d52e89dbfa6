// What one frame of a capture stream grabs, decided from what changed since
// the frame before: nothing (the frame goes out idle), the whole display, or
// only the areas that changed. A value, so that each way through is one row
// of a table and the capture thread only carries it out.
//
// The cursor is known only once the server has answered for it, while a
// frame grabbed whole asks for the grab in the same round trip as the cursor.
// So the decision is made in two steps: before the cursor's reply, whether
// the frame is whole whatever the cursor did (then the grab is asked for at
// once); after it, the decision itself.
#pragma once

namespace veyra::screen::x11 {

enum class Grab {
  idle,   // nothing changed: no grab, the frame goes out marked idle
  whole,  // the whole display
  areas,  // only the changed areas (and where the cursor was and is)
};

// What the capture thread knows when a frame is due.
struct GrabState {
  bool first = false;           // nothing has been grabbed yet
  bool displayChanged = false;  // the server reported a change since the last frame
  bool cursorChanged = false;   // the cursor moved or changed shape since the last frame
  bool areasKept = false;       // the kept picture can be brought up to date area by area
  bool wholeAhead = false;      // most of the display changed lately and may go on doing so
};

// Whether the frame is grabbed whole whatever the cursor did: the first, or
// the display changed and either its changes cannot be grabbed on their own
// or they covered most of it lately (asking where would cost a wait for the
// server per frame and tell nothing). `state.cursorChanged` is not read.
constexpr bool grabsWholeWhateverTheCursor(const GrabState& state) {
  return state.first || (state.displayChanged && (!state.areasKept || state.wholeAhead));
}

// The frame's grab. A cursor that moved over an unchanged display is a
// change too: it is drawn into the picture.
constexpr Grab decideGrab(const GrabState& state) {
  if (grabsWholeWhateverTheCursor(state)) return Grab::whole;
  if (!state.displayChanged && !state.cursorChanged) return Grab::idle;
  return state.areasKept ? Grab::areas : Grab::whole;
}

}  // namespace veyra::screen::x11
