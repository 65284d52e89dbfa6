// What the main thread does once the streamer has started: nothing, for the
// rest of the process. On macOS that is running the main run loop, which the
// frameworks may count on for work they send to the main thread
// (main_loop_runloop.mm); elsewhere it is a plain wait (main_loop_posix.cpp).
#pragma once

namespace veyra::screen {

[[noreturn]] void runMainLoop();

}  // namespace veyra::screen
