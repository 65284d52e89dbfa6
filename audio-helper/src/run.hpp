// Starting a system tool and collecting what it printed.
//
// The helper runs as root, so a tool is started by its absolute path with an
// argument vector and a fixed minimal environment: no shell, no search along
// a command path, nothing inherited from whoever started the helper. Standard
// output and standard error share one pipe, so the text holds both streams in
// the order the tool wrote them. The tool runs in a process group of its own;
// when it outlasts its time limit, the whole group is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veyra::helper {

struct RunResult {
  // The tool's exit status; 128 + the signal number when a signal ended it
  // (also when it was ended for its time limit); -1 when it could not be
  // started.
  std::int32_t status;
  // Everything the tool printed, or the empty text when that is not valid
  // UTF-8; the start failure's description when it could not be started;
  // the time limit's when it was ended for it.
  std::string output;
};

// The environment every tool gets.
const std::vector<std::string>& toolEnvironment();

RunResult run(const std::string& path, const std::vector<std::string>& arguments,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace veyra::helper
