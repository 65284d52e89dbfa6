// A capture service whose answers a test sets up beforehand and which records
// what the streamer asked of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture.hpp"
#include "serial_queue.hpp"

namespace veyra::screen::scripted {

struct ScriptedStream;

// Shared by reference between the service and every stream it makes, so a test reads here whatever
// either one recorded; the script must outlive both, because each keeps only a reference to it.
struct Script {
  // What the service answers.
  std::optional<CaptureError> listingError;
  std::vector<Display> displays;
  std::uint32_t mainDisplayID = 0;
  std::optional<CaptureError> addOutputError;
  std::optional<CaptureError> startError;

  // What the streamer asked.
  std::vector<std::pair<bool, bool>> listings;  // (exclude desktop windows, on-screen only)
  // Copies of the arguments to the most recent makeStream call; a later call overwrites them.
  std::optional<ContentFilter> filter;
  std::optional<StreamConfiguration> configuration;
  // Addresses of the streamer's own objects, which the script does not own; calling through them
  // needs those objects still alive.
  StreamDelegate* delegate = nullptr;
  StreamOutput* output = nullptr;
  std::optional<StreamOutputType> outputType;
  std::shared_ptr<SerialQueue> queue;
  int starts = 0;
};

struct ScriptedStream final : Stream {
  explicit ScriptedStream(Script& script) : script(script) {}
  // Output, type and queue are recorded before the scripted error is checked, so they are there
  // even when adding the output fails.
  std::variant<std::monostate, CaptureError> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                             std::shared_ptr<SerialQueue> queue) override {
    script.output = &output;
    script.outputType = type;
    script.queue = std::move(queue);
    if (script.addOutputError) return *script.addOutputError;
    return {};
  }
  // Counted even when startError makes the start fail, so a test can see a start was attempted.
  std::variant<std::monostate, CaptureError> startCapture() override {
    ++script.starts;
    if (script.startError) return *script.startError;
    return {};
  }
  Script& script;
};

struct ScriptedCaptureService final : CaptureService {
  explicit ScriptedCaptureService(Script& script) : script(script) {}
  // Every listing request is recorded, including those answered with listingError.
  std::variant<ShareableContent, CaptureError> getShareableContent(bool excludeDesktopWindows,
                                                                   bool onScreenWindowsOnly) override {
    script.listings.emplace_back(excludeDesktopWindows, onScreenWindowsOnly);
    if (script.listingError) return *script.listingError;
    return ShareableContent{script.displays};
  }
  std::uint32_t mainDisplayID() override { return script.mainDisplayID; }
  // Never fails: every stream it returns writes into this same script.
  std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    script.filter = filter;
    script.configuration = configuration;
    script.delegate = &delegate;
    return std::make_unique<ScriptedStream>(script);
  }
  Script& script;
};

}  // namespace veyra::screen::scripted
