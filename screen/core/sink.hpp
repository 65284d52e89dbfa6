// Sink: receives the capture stream's samples and its stop report. Every
// complete (or first, "started") screen frame becomes one JPEG record on standard output; anything
// else is dropped without a word. A stream that stops with an error ends the
// process with status 2 after one "stopped: " line.
#pragma once

#include <chrono>

#include "capture.hpp"
#include "image_context.hpp"
#include "output.hpp"

namespace veyra::screen {

// True when the attachments mark the frame as anything but complete or
// started (idle, blank, ...): the started frame, the first one after the
// stream starts, is a whole picture like a complete one. Whatever cannot be read as a status -- no attachments, an
// empty first dictionary, no status entry, a status that is not an integer --
// lets the frame through.
bool frameIsIncomplete(const std::vector<AttachmentDictionary>* attachments);

class Sink final : public StreamOutput, public StreamDelegate {
 public:
  // How long a stop report waits for a record being written to finish, so
  // that the output ends on a record boundary without hanging on a reader
  // that stopped reading.
  static constexpr std::chrono::seconds kRecordGrace{2};

  Sink(ImageContext& ci, const double& quality, const FileHandle& out, OutputLock& lock)
      : ci_(ci), quality_(quality), out_(out), lock_(lock) {}

  // Called on the serial "frames" queue, one sample at a time.
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override;
  // Does not return: the process ends with status 2.
  void didStopWithError(const CaptureError& error) override;

 private:
  ImageContext& ci_;
  const double& quality_;
  const FileHandle& out_;
  OutputLock& lock_;
};

}  // namespace veyra::screen
