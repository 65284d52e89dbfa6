/*
 * Declares display IDs as 32-bit integers and the main display's ID getter.
 */
#pragma once

#include <CoreGraphics/CGBase.h>

typedef uint32_t CGDirectDisplayID;

CG_EXTERN CGDirectDisplayID CGMainDisplayID(void) API_AVAILABLE(macos(10.2));
