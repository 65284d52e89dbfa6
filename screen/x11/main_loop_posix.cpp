// Nothing here sends work to the main thread, so it only has to stay out of
// the way: every end of the process is an exit from another thread.
#include "main_loop.hpp"

#include <unistd.h>

namespace veyra::screen {

void runMainLoop() {
  for (;;) ::pause();
}

}  // namespace veyra::screen
