// The main thread runs the main run loop for the rest of the process, so
// whatever the frameworks send to the main thread or the main queue (the
// screen-recording permission prompt among them) is served.
#include "main_loop.hpp"

#import <Foundation/Foundation.h>

namespace veyra::screen {

void runMainLoop() {
  // A run loop without an input source or timer returns from -run at once,
  // and nothing of ours attaches one: a port that never receives a message
  // keeps it running, serving the main queue and the frameworks' sources.
  NSRunLoop* loop = [NSRunLoop mainRunLoop];
  [loop addPort:[NSPort port] forMode:NSDefaultRunLoopMode];
  [loop run];
  // -run does not return while the port is attached; the main queue would
  // still be served if it did.
  dispatch_main();
}

}  // namespace veyra::screen
