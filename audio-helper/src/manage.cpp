#include "manage.hpp"

#include "emit.hpp"
#include "helper_error.hpp"
#include "values.hpp"

#include <nlohmann/json.hpp>

namespace veyra::helper {
namespace {

constexpr std::int64_t kEnabled = 1;
constexpr std::int64_t kRequiresApproval = 2;

bool isState(const std::any& state, std::int64_t value) {
  const auto* s = std::any_cast<ServiceStatus>(&state);
  return s != nullptr && s->value == value;
}

}  // namespace

std::string smStatus(const std::any& state) {
  const auto* s = std::any_cast<ServiceStatus>(&state);
  if (s == nullptr) return "unsupported";
  switch (s->value) {
    case 0:
      return "notRegistered";
    case 1:
      return "enabled";
    case 2:
      return "requiresApproval";
    case 3:
      return "notFound";
    default:
      return "unknown";
  }
}

std::int32_t manage(const std::string& command, ServiceManagement& services) {
  const auto service = services.daemonServiceWithPlistName(values().label + ".plist");
  // Every printed state is read afresh after the action.
  const auto failed = [&](const std::exception_ptr& error) {
    emit({{"error", errorText(error)}, {"status", smStatus(service->status())}});
    return 0;
  };

  if (command == "register") {
    if (!isState(service->status(), kEnabled)) {
      try {
        service->registerService();
      } catch (...) {
        const auto error = std::current_exception();
        if (isState(service->status(), kRequiresApproval)) services.openSystemSettingsLoginItems();
        return failed(error);
      }
      if (isState(service->status(), kRequiresApproval)) services.openSystemSettingsLoginItems();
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
