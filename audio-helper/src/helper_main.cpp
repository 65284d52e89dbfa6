/*
 * Looks up the first program argument, or status when there is none, in the one command table:
 * help and unknown names print one JSON line, the daemon entry runs the pass directly, and every
 * other entry goes to manage with freshly made services.
 */
#include "helper_main.hpp"

#include "daemon.hpp"
#include "emit.hpp"
#include "manage.hpp"
#include "values.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace veyra::helper {
namespace {

struct Command {
  std::string_view name;
  ManagementAction action;  // null for the daemon's pass
};

// The one list of commands: the dispatch and the usage line both read it.
constexpr std::array<Command, 5> kCommands = {{
    {"register", registerDaemon},
    {"unregister", unregisterDaemon},
    {"status", reportOnly},
    {"open-settings", openSettings},
    {"daemon", nullptr},
}};

// For example "veyra-audio-helper register|unregister|status|open-settings|daemon", in table
// order.
std::string commandList() {
  std::string text = "veyra-audio-helper ";
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (i > 0) text += '|';
    text += kCommands[i].name;
  }
  return text;
}

}  // namespace

std::int32_t helperMain(const ServiceFactory& makeServices) {
  const auto& args = values().args;
  const std::string command = args.size() > 1 ? args[1] : "status";
  if (command == "--help" || command == "-h") {
    emit({{"usage", commandList()}});
    return 0;
  }
  const auto found =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == command; });
  if (found == kCommands.end()) {
    emit({{"error", "usage: " + commandList()}});
    return 2;
  }
  // The daemon's pass returns before makeServices, so it never builds the service objects.
  if (found->action == nullptr) return daemon();
  const auto services = makeServices();
  return manage(found->action, *services);
}

}  // namespace veyra::helper
