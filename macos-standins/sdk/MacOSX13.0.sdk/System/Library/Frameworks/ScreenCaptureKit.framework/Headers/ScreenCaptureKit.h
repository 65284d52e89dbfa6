// ScreenCaptureKit, the parts the streamer uses: the shareable content with
// its displays, a display's content filter, the stream configuration, the
// stream, its output and delegate protocols, and the frame information keys.
// Written from Apple's public documentation.
#pragma once

#import <ScreenCaptureKit/SCShareableContent.h>
#import <ScreenCaptureKit/SCStream.h>
