/*
 * Makes an image buffer the same type as a plain CoreVideo buffer reference.
 */
#pragma once

#include <CoreVideo/CVBuffer.h>

typedef CVBufferRef CVImageBufferRef;
