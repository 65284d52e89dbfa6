// The program-wide values of veyra-audio-helper.
//
// main sets them once, before it looks at the command, and nothing changes
// them afterwards. Every path and tool path is compiled in (build_values.hpp);
// the two seams at the end (user id, clock) exist so that the tests can run
// the daemon's non-root path and control the time written to the status file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veyra::helper {

class FileManager;

// One driver bundle the helper installs: its file name in the plug-in folder
// and the identifier its code signature must carry.
struct Driver {
  std::string bundle;
  std::string identifier;
};

// Absolute paths of the system tools; they are started without a shell and
// without a search along a command path.
struct Tools {
  std::string ditto;
  std::string codesign;
  std::string chown;
  std::string launchctl;
  std::string killall;
};

struct ProgramValues {
  std::string label;
  std::string team;
  std::vector<Driver> drivers;
  std::filesystem::path hal;
  std::filesystem::path requests;
  std::filesystem::path support;
  std::filesystem::path statusURL;
  FileManager* fm = nullptr;
  std::string helperVersion;
  std::vector<std::string> args;

  Tools tools;
  std::function<uid_t()> realUserId;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Paths and tools of one build; everything else is fixed.
struct Placement {
  std::string team;
  std::filesystem::path hal;
  std::filesystem::path requests;
  std::filesystem::path support;
  Tools tools;
};

// The values in their fixed order, for the given placement and argument
// vector, with the process's own file manager, user id and clock.
ProgramValues makeValues(const Placement& placement, std::vector<std::string> args);

const ProgramValues& values();
void setValues(ProgramValues v);

}  // namespace veyra::helper
