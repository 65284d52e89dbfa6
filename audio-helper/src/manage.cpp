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
  return "unknown";
}

std::int32_t manage(const std::string& command, ServiceManagement& services) {
  const auto service = services.daemonServiceWithPlistName(values().label + ".plist");
  // Every printed state is read afresh after the action.
  const auto failed = [&](const std::exception_ptr& error) {
    emit({{"error", errorText(error)}, {"status", smStatus(service->status())}});
    return 0;
  };

  if (command == "register") {
    if (service->status() != ServiceStatus::enabled) {
      try {
        service->registerService();
      } catch (...) {
        const auto error = std::current_exception();
        if (service->status() == ServiceStatus::requiresApproval) services.openSystemSettingsLoginItems();
        return failed(error);
      }
      if (service->status() == ServiceStatus::requiresApproval) services.openSystemSettingsLoginItems();
    }
  } else if (command == "unregister") {
    try {
      service->unregisterService();
    } catch (...) {
      return failed(std::current_exception());
    }
  } else if (command == "open-settings") {
    services.openSystemSettingsLoginItems();
  }
  emit({{"status", smStatus(service->status())}});
  return 0;
}

}  // namespace veyra::helper
