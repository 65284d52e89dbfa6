// veyra-audio-helper: sets the program-wide values from what was compiled in,
// then runs one command.
#include "build_values.hpp"
#include "helper_main.hpp"
#include "values.hpp"

#include <climits>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace build = veyra::helper::build;
using veyra::helper::Placement;

namespace {

// The sandbox build (tests and demo) keeps its whole world below the folder
// that holds its executable; the shipped build uses the paths as they are.
std::filesystem::path sandboxRoot() {
  if constexpr (!build::kSandbox) {
    return {};
  } else {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "/nonexistent-sandbox";
    return std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
  }
}

std::filesystem::path placed(const std::filesystem::path& root, const char* path) {
  return root.empty() ? std::filesystem::path(path) : root / std::filesystem::path(path).relative_path();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto root = sandboxRoot();
    Placement placement;
    if (!root.empty()) placement.root = root;
    placement.team = build::kTeam;
    placement.hal = placed(root, build::kHal);
    placement.requests = placed(root, build::kRequests);
    placement.support = placed(root, build::kSupport);
    placement.tools = {placed(root, build::kDitto).string(), placed(root, build::kCodesign).string(),
                       placed(root, build::kChown).string(), placed(root, build::kLaunchctl).string(),
                       placed(root, build::kKillall).string()};
    auto values = veyra::helper::makeValues(placement, std::vector<std::string>(argv, argv + argc));
    if constexpr (build::kSandbox) {
      // Lets the tests run the daemon's refusal as a non-root user.
      values.realUserId = [uidFile = root / "sandbox-uid"] {
        std::ifstream in(uidFile);
        uid_t uid = 0;
        return (in >> uid) ? uid : ::getuid();
      };
    }
    veyra::helper::setValues(std::move(values));
    return veyra::helper::helperMain(veyra::helper::makeServiceManagement);
  } catch (...) {
    // Nothing is printed to standard error; an unexpected failure (out of
    // memory) still ends with a non-zero status.
    return 1;
  }
}
