#include "sink.hpp"

#include <cstring>
#include <string>
#include <tuple>

namespace veyra::screen {

bool frameIsIncomplete(const std::vector<AttachmentDictionary>* attachments) {
  if (attachments == nullptr || attachments->empty()) return false;
  const AttachmentDictionary& first = attachments->front();
  auto entry = first.find(SCStreamFrameInfoStatus);
  if (entry == first.end()) return false;
  const auto* status = std::get_if<std::int64_t>(&entry->second);
  if (status == nullptr) return false;
  // The first frame after the stream starts comes marked "started", not
  // "complete"; on a still screen every later one is idle, so dropping it
  // would leave the main application without a picture until something
  // changes. Whether it carries pixels is checked before this.
  return *status != std::int64_t(FrameStatus::complete) && *status != std::int64_t(FrameStatus::started);
}

void Sink::didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) {
  if (type != StreamOutputType::screen) return;
  if (!sample.isValid()) return;
  const PixelBuffer* image = sample.imageBuffer();
  if (image == nullptr) return;
  if (frameIsIncomplete(sample.sampleAttachments())) return;
  auto jpeg = ci_.encodeJpeg(*image, quality_);
  if (!jpeg) return;
  RecordResult result = writeRecord(out_, lock_, *jpeg);
  if (result.outcome == RecordOutcome::writeFailed) {
    // A reader that closed its end has already ended the process through
    // the broken-pipe signal; any other failure leaves the main
    // application without frames, so the stream is over.
    lock_.closed = true;
    failAndExit("stopped: ", std::string("writing a frame to standard output failed: ") + std::strerror(result.error),
                2);
  }
}

void Sink::didStopWithError(const CaptureError& error) {
  // No record starts after this, and with the output lock held the exit
  // cannot cut the one being written in half. The lock is never released.
  lock_.closed = true;
  std::ignore = lock_.mutex.try_lock_for(kRecordGrace);
  failAndExit("stopped: ", error.localizedDescription, 2);
}

}  // namespace veyra::screen
