/*
 * Declares window IDs as unsigned 32-bit integers, the type SCWindow reports.
 */
#pragma once

#include <CoreGraphics/CGBase.h>

typedef uint32_t CGWindowID;
