/*
 * Defines CoreMedia's export macro: default-visibility external symbols, with C linkage under C++.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <CoreFoundation/CoreFoundation.h>
#include <os/availability.h>

#ifdef __cplusplus
#define CM_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define CM_EXPORT extern __attribute__((visibility("default")))
#endif
