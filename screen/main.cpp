// veyra-screen: wires the platform's capture service and image context to
// the streamer and starts it.
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "arguments.hpp"
#include "main_loop.hpp"
#include "streamer.hpp"

using namespace veyra::screen;

int main(int argc, char** argv) {
  if (asksForUsage(std::vector<std::string>(argv, argv + argc))) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!reserveStandardStreams())
    failAndExit("capture failed: ", "a closed standard stream could not be given a stand-in", 1);
  // A reader that closes its end of the pipe ends the streamer at the next
  // write, even when the parent started us with the signal ignored.
  std::signal(SIGPIPE, SIG_DFL);

  auto context = makeImageContext();
  if (!context) failAndExit("capture failed: ", "the JPEG encoder could not be created", 1);
  // Lives until the process exits; nothing is torn down on any exit path.
  static Program program(std::vector<std::string>(argv, argv + argc), std::move(context), STDOUT_FILENO);

  std::thread([] {
    auto service = makeCaptureService();
    if (auto failure = runCaptureTask(*service, program.width, program.fps, program.sink, program.stream))
      failAndExit(failure->prefix, failure->description, failure->status);
    // The service stays alive with the stream it made.
    static auto keptService = std::move(service);
  }).detach();
  std::thread([] { watchStandardInput(STDIN_FILENO); }).detach();

  runMainLoop();
}
