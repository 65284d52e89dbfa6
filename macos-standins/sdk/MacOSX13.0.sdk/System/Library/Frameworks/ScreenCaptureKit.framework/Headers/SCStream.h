#pragma once

#import <Foundation/Foundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#import <ScreenCaptureKit/SCShareableContent.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, SCStreamOutputType) {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio API_AVAILABLE(macos(13.0)) = 1,
  SCStreamOutputTypeMicrophone API_AVAILABLE(macos(15.0)) = 2,
} API_AVAILABLE(macos(12.3));

// The value under SCStreamFrameInfoStatus in a frame's attachments.
typedef NS_ENUM(NSInteger, SCFrameStatus) {
  SCFrameStatusComplete = 0,
  SCFrameStatusIdle = 1,
  SCFrameStatusBlank = 2,
  SCFrameStatusSuspended = 3,
  SCFrameStatusStarted = 4,
  SCFrameStatusStopped = 5,
} API_AVAILABLE(macos(12.3));

// Keys of the attachment dictionary of a delivered frame (the first
// dictionary of its sample attachments array). Their text is the
// framework's: compare with these constants, never with a spelled-out name.
typedef NSString* SCStreamFrameInfo;
FOUNDATION_EXPORT SCStreamFrameInfo const SCStreamFrameInfoStatus API_AVAILABLE(macos(12.3));

API_AVAILABLE(macos(12.3))
@interface SCContentFilter : NSObject
// The whole display, less the listed windows.
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
@end

API_AVAILABLE(macos(12.3))
@interface SCStreamConfiguration : NSObject
// Size of the delivered frames in pixels; the display is scaled to it.
@property(nonatomic, assign) size_t width;
@property(nonatomic, assign) size_t height;
// The shortest time between two delivered frames.
@property(nonatomic, assign) CMTime minimumFrameInterval;
// A four-character code: 'BGRA', 'l10r', '420v' or '420f'.
@property(nonatomic, assign) OSType pixelFormat;
// Frames the service keeps ready for the output, 3 to 8.
@property(nonatomic, assign) NSInteger queueDepth;
@property(nonatomic, assign) BOOL showsCursor;
// The colour space of the delivered frames, by name (kCGColorSpaceSRGB, ...);
// by default the display's own.
@property(nonatomic, assign) CFStringRef colorSpaceName;
@end

@class SCStream;

API_AVAILABLE(macos(12.3))
@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type;
@end

API_AVAILABLE(macos(12.3))
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

API_AVAILABLE(macos(12.3))
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate;
// Samples of `type` go to `output` on `sampleHandlerQueue`.
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
// The handler is called once, on a queue of the framework's, when capture
// runs or cannot start.
- (void)startCaptureWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
- (void)stopCaptureWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
