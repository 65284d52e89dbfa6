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

// What a management command does to the daemon's registration before its
// state is printed; throws the facility's refusal.
using ManagementAction = void (*)(DaemonService& service, ServiceManagement& services);

// register: registers the daemon unless it is enabled, and opens the approval
// page when it then waits for approval (also when the registration was refused).
void registerDaemon(DaemonService& service, ServiceManagement& services);
void unregisterDaemon(DaemonService& service, ServiceManagement& services);
// open-settings: opens the approval page.
void openSettings(DaemonService& service, ServiceManagement& services);
// status: nothing; the state is printed.
void reportOnly(DaemonService& service, ServiceManagement& services);

// Runs one action on the helper's daemon service and prints the state read
// afresh after it, with the refusal's text as "error" when it was refused.
// Always returns 0: the outcome is in the printed line.
std::int32_t manage(ManagementAction action, ServiceManagement& services);

}  // namespace veyra::helper
