// The management commands: register, unregister, open-settings and status of
// the helper's launch daemon, each ending with one JSON line
// {"error":...,"status":...} ("error" only after a refused action).
#pragma once

#include "service.hpp"

#include <cstdint>
#include <string>

namespace veyra::helper {

// The printed name of a registration state; "unsupported" for a value that
// is not a state at all.
std::string smStatus(const std::optional<ServiceStatus>& state);

// Always returns 0: the outcome is in the printed line.
std::int32_t manage(const std::string& command, ServiceManagement& services);

}  // namespace veyra::helper
