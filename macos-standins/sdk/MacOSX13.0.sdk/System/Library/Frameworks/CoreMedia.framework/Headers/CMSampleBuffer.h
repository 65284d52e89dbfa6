#pragma once

#include <CoreMedia/CMBase.h>
#include <CoreVideo/CoreVideo.h>

typedef struct CF_BRIDGED_TYPE(id) opaqueCMSampleBuffer* CMSampleBufferRef;

#pragma clang assume_nonnull begin
// False for a buffer that has been invalidated.
CM_EXPORT Boolean CMSampleBufferIsValid(CMSampleBufferRef sbuf) API_AVAILABLE(macos(10.7));
// The buffer's image, not retained for the caller; null when it has none.
CM_EXPORT CVImageBufferRef _Nullable CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) API_AVAILABLE(macos(10.7));
// One mutable dictionary of attachments per sample, not retained for the
// caller; null when there are none and `createIfNecessary` is false.
CM_EXPORT CFArrayRef _Nullable CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf,
                                                                       Boolean createIfNecessary)
    API_AVAILABLE(macos(10.7));
#pragma clang assume_nonnull end
