/*
 * Runs one management action on the helper's launch daemon, which is looked up by the plist name
 * made from the configured label, and then prints one JSON line holding the state read after the
 * action. Each action is a plain function of the ManagementAction shape. manage catches whatever
 * an action throws and prints its text beside the fresh state. smStatus turns the facility's state
 * into the printed name.
 */
#include "manage.hpp"

#include "emit.hpp"
#include "helper_error.hpp"
#include "values.hpp"

#include <nlohmann/json.hpp>

namespace veyra::helper {

std::string smStatus(const std::optional<ServiceStatus>& state) {
  if (!state) return "unsupported";
  switch (*state) {
    case ServiceStatus::notRegistered:
      return "notRegistered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requiresApproval";
    case ServiceStatus::notFound:
      return "notFound";
  }
  // Reached only when the state holds a value outside the four named enumerators.
  return "unknown";
}

void registerDaemon(DaemonService& service, ServiceManagement& services) {
  // When the daemon is already enabled, nothing is called, so no approval page opens.
  if (service.status() == ServiceStatus::enabled) return;
  try {
    service.registerService();
  } catch (...) {
    // Refused while approval is pending: the page to approve it still opens.
    if (service.status() == ServiceStatus::requiresApproval) services.openSystemSettingsLoginItems();
    // Rethrown so that manage prints the refusal as "error".
    throw;
  }
  if (service.status() == ServiceStatus::requiresApproval) services.openSystemSettingsLoginItems();
}

void unregisterDaemon(DaemonService& service, ServiceManagement&) { service.unregisterService(); }

void openSettings(DaemonService&, ServiceManagement& services) { services.openSystemSettingsLoginItems(); }

void reportOnly(DaemonService&, ServiceManagement&) {}

std::int32_t manage(ManagementAction action, ServiceManagement& services) {
  // For example, the label "x" is looked up as "x.plist".
  const auto service = services.daemonServiceWithPlistName(values().label + ".plist");
  try {
    action(*service, services);
  } catch (...) {
    const auto error = std::current_exception();
    // Every printed state is read afresh after the action.
    emit({{"error", errorText(error)}, {"status", smStatus(service->status())}});
    return 0;
  }
  emit({{"status", smStatus(service->status())}});
  return 0;
}

}  // namespace veyra::helper
