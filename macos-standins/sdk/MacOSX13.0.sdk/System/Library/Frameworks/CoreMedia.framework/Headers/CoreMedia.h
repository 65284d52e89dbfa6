// CoreMedia, the parts the streamer uses: rational times and the sample
// buffers a capture stream delivers. Written from Apple's public
// documentation.
#pragma once

#include <CoreMedia/CMBase.h>
#include <CoreMedia/CMTime.h>
#include <CoreMedia/CMSampleBuffer.h>
