// The dispatch queue behind a SerialQueue, for the capture backend, which
// hands it to the capture service to deliver frames on.
#pragma once

#include <dispatch/dispatch.h>

#include "serial_queue.hpp"

namespace veyra::screen {

dispatch_queue_t dispatchQueue(const SerialQueue& queue);

}  // namespace veyra::screen
