// veyra-screen's program: the program-wide values, the capture task that
// lists the displays, picks one, configures and starts the stream, and the
// standard-input watcher through which the main application stops it.
//
// Threads: the main thread starts everything and then only waits; the capture
// task runs once on a thread of its own; the watcher blocks reading standard
// input on another; frames arrive on the serial "frames" queue; the capture
// service reports a stop on a thread of its own. Every end is an immediate
// exit of the process: 0 when standard input ends, 1 when capture cannot
// start, 2 when the running stream stops with an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "capture.hpp"
#include "image_context.hpp"
#include "output.hpp"
#include "sink.hpp"

namespace veyra::screen {

inline constexpr int kQueueDepth = 3;
inline constexpr const char* kFramesQueueLabel = "frames";

// A failure that ends start-up: the line for standard error (its prefix and
// description) and the exit status.
struct Failure {
  int status = 1;
  std::string prefix;
  std::string description;
  std::string line() const { return prefix + description + "\n"; }
};

// The display to capture: the main display where listed, else the first one;
// null when there is none.
const Display* chooseDisplay(const std::vector<Display>& displays, std::uint32_t mainDisplayID);

// The stream configuration for frames `width` pixels wide at most `fps` per
// second, the height following the display's aspect. Sizes and rates the
// platform cannot express come back as a description of what is wrong.
std::variant<StreamConfiguration, std::string> makeConfiguration(std::int64_t width, std::int64_t fps,
                                                                 const Display& display);

// Lists, chooses, configures and starts capture into `sink`; on success
// stores the running stream in `stream`. Returns the failure that ends the
// program otherwise.
std::optional<Failure> runCaptureTask(CaptureService& service, std::int64_t width, std::int64_t fps, Sink& sink,
                                      std::unique_ptr<Stream>& stream);

// The program-wide values, created in this order at start-up; only `stream`
// changes afterwards, written once by the capture task.
struct Program {
  Program(std::vector<std::string> arguments, std::unique_ptr<ImageContext> context, int outputFd);

 private:
  // The arguments are read once; the public constructor hands them on.
  Program(const Settings& settings, std::vector<std::string>&& arguments, std::unique_ptr<ImageContext>&& context,
          int outputFd);

 public:
  std::vector<std::string> args;
  std::int64_t width;
  std::int64_t fps;
  double quality;
  std::unique_ptr<ImageContext> ci;
  FileHandle out;
  OutputLock lock;
  Sink sink;
  std::unique_ptr<Stream> stream;
};

// Reads `input` until its end, throwing the data away, then exits with
// status 0.
[[noreturn]] void watchStandardInput(int input);

}  // namespace veyra::screen
