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

// How long each tool may run before it is ended. A copy from a file system
// that never answers must not hold up every later update.
struct ToolLimits {
  std::chrono::milliseconds copy{std::chrono::minutes(10)};
  std::chrono::milliseconds verify{std::chrono::minutes(5)};
  std::chrono::milliseconds owner{std::chrono::minutes(2)};
  std::chrono::milliseconds restart{std::chrono::minutes(1)};
};

// The owner an installed bundle must have after the change of owner:
// root:wheel.
struct BundleOwner {
  uid_t user = 0;
  gid_t group = 0;
};

struct ProgramValues {
  // The folder that stands for the file system's root: "/", or the sandbox
  // root in the sandbox build. The plug-in folder is reached from it one
  // component at a time, each checked; nothing above it is looked at.
  std::filesystem::path root = "/";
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
  ToolLimits limits;
  BundleOwner bundleOwner;
  // How long a pass waits for another one to finish; every tool of that
  // pass has its limit, so it does finish.
  std::chrono::milliseconds lockWait{std::chrono::minutes(30)};
  std::function<uid_t()> realUserId;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Paths and tools of one build; everything else is fixed.
struct Placement {
  std::filesystem::path root = "/";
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
