// A program started for a test, its standard streams connected to pipes the
// test reads and writes, killed if it still runs when the test ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace veyra::test {

using namespace std::chrono_literals;

struct Exit {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit status or signal number
};

// Everything a child wrote and how it ended.
struct Finished {
  std::optional<Exit> exit;  // nullopt: still running at the deadline (then killed)
  std::string output;
  std::string errors;
};

// The environment of this process.
std::vector<std::string> currentEnvironment();
// The environment of this process with each named variable taken out and
// set again to its value when it has one.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& variables);

class Child {
 public:
  // Starts `program` (an absolute path, no search) with `args`; its standard
  // streams are pipes, except those listed in `closed` (0, 1, 2), which it
  // starts without. Those listed in `nonBlocking` are its ends of the pipes
  // opened non-blocking, as a parent may hand them over (this side's ends
  // stay blocking). Throws when it cannot be started.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& environment = currentEnvironment(), const std::vector<int>& closed = {},
        const std::vector<int>& nonBlocking = {});
  ~Child();  // kills what is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void closeInput();
  void closeOutput();
  // Exactly `count` bytes of standard output, or nullopt on its end or when
  // they do not come within `timeout`.
  std::optional<std::vector<std::uint8_t>> readOutput(std::size_t count, std::chrono::milliseconds timeout);
  // One length-prefixed record (4 bytes, big-endian, then that many bytes).
  std::optional<std::vector<std::uint8_t>> readRecord(std::chrono::milliseconds timeout = 10s);
  // All of standard output up to its end.
  std::vector<std::uint8_t> readAllOutput(std::chrono::milliseconds timeout = 10s);
  std::string readAllErrors(std::chrono::milliseconds timeout = 10s);
  // Closes standard input, reads both output streams to their ends at once
  // (neither can fill up and stall the child) and waits for the exit.
  Finished finish(std::chrono::milliseconds timeout = 60s);
  // The exit, or nullopt if the child still runs after `timeout`.
  std::optional<Exit> wait(std::chrono::milliseconds timeout = 10s);
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool reaped_ = false;
};

}  // namespace veyra::test
