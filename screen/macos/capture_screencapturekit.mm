// The capture-service seam over ScreenCaptureKit. Nothing here decides
// anything: the display choice, the configuration, the frame filter and the
// record output are the portable code's; these classes only turn the
// framework's objects into the seam's values and back.
//
// The framework answers listings and starts through completion handlers
// called on queues of its own. The capture task waits for them on its own
// thread, which is none of those queues, so a wait never holds up the
// handler it waits for.
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "capture.hpp"
#include "serial_queue_dispatch.hpp"

static_assert(veyra::screen::kPixelFormat32BGRA == kCVPixelFormatType_32BGRA);
static_assert(SCStreamOutputTypeScreen == SCStreamOutputType(veyra::screen::StreamOutputType::screen));
static_assert(SCStreamOutputTypeAudio == SCStreamOutputType(veyra::screen::StreamOutputType::audio));
static_assert(SCFrameStatusComplete == SCFrameStatus(veyra::screen::FrameStatus::complete));
static_assert(SCFrameStatusIdle == SCFrameStatus(veyra::screen::FrameStatus::idle));
static_assert(SCFrameStatusStarted == SCFrameStatus(veyra::screen::FrameStatus::started));

namespace veyra::screen {
namespace {

std::string utf8(NSString* _Nullable text) {
  const char* bytes = text.UTF8String;
  return bytes != nullptr ? bytes : "";
}

// The framework's own words for what went wrong; `fallback` only when it
// gave no error at all.
CaptureError captureError(NSError* _Nullable error, const char* fallback) {
  if (error == nil) return CaptureError{fallback};
  return CaptureError{utf8(error.localizedDescription)};
}

// An attachment value as the portable frame filter reads it: integers stay
// integers, floating-point numbers stay fractional, text stays text, and
// anything else is left out (which, for the status, lets the frame through).
std::optional<AttachmentValue> attachmentValue(CFTypeRef value) {
  if (value == nullptr) return std::nullopt;
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(value);
    if (CFNumberIsFloatType(number)) {
      double fraction = 0;
      if (CFNumberGetValue(number, kCFNumberFloat64Type, &fraction)) return fraction;
      return std::nullopt;
    }
    std::int64_t integer = 0;
    if (CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) return integer;
    return std::nullopt;
  }
  if (type == CFStringGetTypeID()) return utf8((__bridge NSString*)value);
  return std::nullopt;
}

// One delivered sample, read only as far as the frame filter asks.
class CoreMediaSample final : public SampleBuffer {
 public:
  explicit CoreMediaSample(CMSampleBufferRef sample) : sample_(sample) {}

  bool isValid() const override { return CMSampleBufferIsValid(sample_); }

  // The pixels stay in the framework's buffer; the image context renders
  // that buffer itself.
  const PixelBuffer* imageBuffer() const override {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample_);
    if (image == nullptr) return nullptr;
    pixels_ =
        PixelBuffer{nullptr, std::int64_t(CVPixelBufferGetWidth(image)), std::int64_t(CVPixelBufferGetHeight(image)),
                    0,       CVPixelBufferGetPixelFormatType(image),     image};
    return &pixels_;
  }

  // Each attachment dictionary carries over its frame status, the one
  // entry the streamer reads, under the portable key; the framework's key
  // is its exported constant, whose text it does not promise.
  const std::vector<AttachmentDictionary>* sampleAttachments() const override {
    CFArrayRef array = CMSampleBufferGetSampleAttachmentsArray(sample_, false);
    if (array == nullptr) return nullptr;
    attachments_.clear();
    for (CFIndex i = 0, count = CFArrayGetCount(array); i < count; ++i) {
      AttachmentDictionary& entries = attachments_.emplace_back();
      const void* element = CFArrayGetValueAtIndex(array, i);
      if (element == nullptr || CFGetTypeID(element) != CFDictionaryGetTypeID()) continue;
      const void* status =
          CFDictionaryGetValue(static_cast<CFDictionaryRef>(element), (__bridge const void*)::SCStreamFrameInfoStatus);
      if (auto value = attachmentValue(status))
        entries.emplace(std::string(veyra::screen::SCStreamFrameInfoStatus), std::move(*value));
    }
    return &attachments_;
  }

 private:
  CMSampleBufferRef sample_;
  mutable PixelBuffer pixels_;
  mutable std::vector<AttachmentDictionary> attachments_;
};

}  // namespace
}  // namespace veyra::screen

// Sink as the capture service sees it: the one object that adopts the
// stream's output and delegate protocols. It hands every sample and the stop
// report to the streamer's Sink.
@interface VeyraStreamSink : NSObject <SCStreamOutput, SCStreamDelegate>
- (instancetype)initWithDelegate:(veyra::screen::StreamDelegate*)delegate;
// Set before the stream is told to deliver here, never changed afterwards.
@property(nonatomic) veyra::screen::StreamOutput* output;
@end

@implementation VeyraStreamSink {
  veyra::screen::StreamDelegate* _delegate;
}

- (instancetype)initWithDelegate:(veyra::screen::StreamDelegate*)delegate {
  if ((self = [super init])) _delegate = delegate;
  return self;
}

// On the "frames" queue, one sample at a time.
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type {
  if (self.output == nullptr) return;
  // Whatever the frame's rendering and encoding leave to the autorelease
  // pool goes with the frame.
  @autoreleasepool {
    const veyra::screen::CoreMediaSample sample(sampleBuffer);
    self.output->didOutputSampleBuffer(sample, veyra::screen::StreamOutputType(type));
  }
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  _delegate->didStopWithError(veyra::screen::captureError(error, "the capture stream stopped"));
}

@end

namespace veyra::screen {
namespace {

class ScreenCaptureKitStream final : public Stream {
 public:
  ScreenCaptureKitStream(SCStream* stream, VeyraStreamSink* sink) : stream_(stream), sink_(sink) {}

  std::variant<std::monostate, CaptureError> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                             std::shared_ptr<SerialQueue> queue) override {
    if (!queue) return CaptureError{"a stream output needs a queue to deliver on"};
    @autoreleasepool {
      sink_.output = &output;
      NSError* error = nil;
      if (![stream_ addStreamOutput:sink_
                               type:SCStreamOutputType(type)
                 sampleHandlerQueue:dispatchQueue(*queue)
                              error:&error])
        return captureError(error, "the stream output could not be added");
    }
    queue_ = std::move(queue);
    return {};
  }

  std::variant<std::monostate, CaptureError> startCapture() override {
    @autoreleasepool {
      __block NSError* failure = nil;
      dispatch_semaphore_t started = dispatch_semaphore_create(0);
      [stream_ startCaptureWithCompletionHandler:^(NSError* _Nullable error) {
        failure = error;
        dispatch_semaphore_signal(started);
      }];
      dispatch_semaphore_wait(started, DISPATCH_TIME_FOREVER);
      if (failure != nil) return captureError(failure, "");
    }
    return {};
  }

 private:
  SCStream* stream_;
  // The stream may hold its delegate and outputs weakly: they live here.
  VeyraStreamSink* sink_;
  std::shared_ptr<SerialQueue> queue_;
};

class ScreenCaptureKitService final : public CaptureService {
 public:
  std::variant<ShareableContent, CaptureError> getShareableContent(bool excludeDesktopWindows,
                                                                   bool onScreenWindowsOnly) override {
    @autoreleasepool {
      __block SCShareableContent* listed = nil;
      __block NSError* failure = nil;
      dispatch_semaphore_t answered = dispatch_semaphore_create(0);
      // Without the screen-recording permission the answer is an error (and
      // the system asks the user, the first time).
      [SCShareableContent getShareableContentExcludingDesktopWindows:excludeDesktopWindows
                                                 onScreenWindowsOnly:onScreenWindowsOnly
                                                   completionHandler:^(SCShareableContent* _Nullable content,
                                                                       NSError* _Nullable error) {
                                                     listed = content;
                                                     failure = error;
                                                     dispatch_semaphore_signal(answered);
                                                   }];
      dispatch_semaphore_wait(answered, DISPATCH_TIME_FOREVER);
      if (listed == nil || failure != nil) return captureError(failure, "the shareable content could not be listed");
      content_ = listed;
      ShareableContent content;
      for (SCDisplay* display in listed.displays)
        content.displays.push_back(Display{display.displayID, display.width, display.height});
      return content;
    }
  }

  std::uint32_t mainDisplayID() override { return CGMainDisplayID(); }

  std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    if (configuration.width < 0 || configuration.height < 0) return nullptr;
    @autoreleasepool {
      SCDisplay* display = nil;
      for (SCDisplay* listed in content_.displays)
        if (listed.displayID == filter.display.displayID) {
          display = listed;
          break;
        }
      if (display == nil) return nullptr;
      NSMutableArray<SCWindow*>* excluded = [NSMutableArray array];
      for (SCWindow* window in content_.windows)
        if (std::ranges::find(filter.excludedWindows, window.windowID) != filter.excludedWindows.end())
          [excluded addObject:window];
      SCContentFilter* contentFilter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:excluded];

      SCStreamConfiguration* settings = [[SCStreamConfiguration alloc] init];
      settings.width = size_t(configuration.width);
      settings.height = size_t(configuration.height);
      settings.minimumFrameInterval =
          CMTimeMake(configuration.minimumFrameInterval.value, configuration.minimumFrameInterval.timescale);
      settings.queueDepth = configuration.queueDepth;
      settings.showsCursor = configuration.showsCursor;
      settings.pixelFormat = configuration.pixelFormat;
      // Frames in sRGB, which is what a JPEG without a profile means: the
      // colours then do not depend on the display's profile.
      settings.colorSpaceName = kCGColorSpaceSRGB;

      VeyraStreamSink* sink = [[VeyraStreamSink alloc] initWithDelegate:&delegate];
      SCStream* stream = [[SCStream alloc] initWithFilter:contentFilter configuration:settings delegate:sink];
      return std::make_unique<ScreenCaptureKitStream>(stream, sink);
    }
  }

 private:
  // The last listing: the stream is made from its display and windows.
  SCShareableContent* content_ = nil;
};

}  // namespace

std::unique_ptr<CaptureService> makeCaptureService() { return std::make_unique<ScreenCaptureKitService>(); }

}  // namespace veyra::screen
