/*
 * Sets CoreVideo's export linkage, C names under C++, and declares the opaque reference that every
 * CoreVideo buffer type aliases.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <CoreFoundation/CoreFoundation.h>
#include <os/availability.h>

#ifdef __cplusplus
#define CV_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define CV_EXPORT extern __attribute__((visibility("default")))
#endif

typedef struct CF_BRIDGED_TYPE(id) __CVBuffer* CVBufferRef;
