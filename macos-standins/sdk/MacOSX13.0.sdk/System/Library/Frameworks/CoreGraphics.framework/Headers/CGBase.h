#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <CoreFoundation/CoreFoundation.h>
#include <os/availability.h>

#ifdef __cplusplus
#define CG_EXTERN extern "C" __attribute__((visibility("default")))
#else
#define CG_EXTERN extern __attribute__((visibility("default")))
#endif

// Both Apple architectures are 64-bit: CGFloat is a double.
typedef double CGFloat;
#define CGFLOAT_IS_DOUBLE 1
