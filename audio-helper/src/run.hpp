// Starting a system tool and collecting what it printed.
//
// The helper runs as root, so a tool is started by its absolute path with an
// argument vector: no shell, no search along a command path. Standard output
// and standard error share one pipe, so the text holds both streams in the
// order the tool wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veyra::helper {

struct RunResult {
  // The tool's exit status; 128 + the signal number when a signal ended it;
  // -1 when it could not be started.
  std::int32_t status;
  // Everything the tool printed, or the empty text when that is not valid
  // UTF-8; the start failure's description when it could not be started.
  std::string output;
};

RunResult run(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace veyra::helper
