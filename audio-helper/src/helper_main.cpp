#include "helper_main.hpp"

#include "daemon.hpp"
#include "emit.hpp"
#include "manage.hpp"
#include "values.hpp"

#include <array>
#include <algorithm>
#include <string>

namespace veyra::helper {

std::int32_t helperMain(const ServiceFactory& makeServices) {
  const auto& args = values().args;
  const std::string command = args.size() > 1 ? args[1] : "status";
  if (command == "daemon") return daemon();

  static const std::array<std::string, 4> kManagement = {"register", "unregister", "status", "open-settings"};
  if (std::find(kManagement.begin(), kManagement.end(), command) != kManagement.end()) {
    const auto services = makeServices();
    manage(command, *services);
    return 0;
  }
  emit({{"error", "usage: veyra-audio-helper register|unregister|status|open-settings|daemon"}});
  return 2;
}

}  // namespace veyra::helper
