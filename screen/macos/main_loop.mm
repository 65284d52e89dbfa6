// The main thread runs the main run loop for the rest of the process, so
// whatever the frameworks send to the main thread or the main queue (the
// screen-recording permission prompt among them) is served.
#include "main_loop.hpp"

#import <Foundation/Foundation.h>

namespace veyra::screen {

void runMainLoop() {
  // The main thread's run loop serves the main queue and does not return
  // while it has nothing else to do; should it ever return, the main queue
  // is still served.
  [[NSRunLoop mainRunLoop] run];
  dispatch_main();
}

}  // namespace veyra::screen
