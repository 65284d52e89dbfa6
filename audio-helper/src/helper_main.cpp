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

enum class Role { management, daemon };

struct Command {
  std::string_view name;
  Role role;
};

// The one list of commands: the dispatch and the usage line both read it.
constexpr std::array<Command, 5> kCommands = {{
    {"register", Role::management},
    {"unregister", Role::management},
    {"status", Role::management},
    {"open-settings", Role::management},
    {"daemon", Role::daemon},
}};

std::string usage() {
  std::string text = "usage: veyra-audio-helper ";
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
  const auto found =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == command; });
  if (found == kCommands.end()) {
    emit({{"error", usage()}});
    return 2;
  }
  if (found->role == Role::daemon) return daemon();
  const auto services = makeServices();
  manage(command, *services);
  return 0;
}

}  // namespace veyra::helper
