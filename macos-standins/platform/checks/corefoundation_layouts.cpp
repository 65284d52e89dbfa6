// Apple's layout of the CoreFoundation structures and scalar types that our
// code hands to the framework by value or by pointer (CFRange to
// CFStringGetBytes and back from the composed-character call, CFUUIDBytes
// for the plug-in factory and interface UUIDs). Compiled against the
// stand-in headers here and against the stand-in SDK for each macOS slice.
#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

static_assert(sizeof(CFIndex) == 8 && alignof(CFIndex) == 8, "CFIndex is a 64-bit signed long");
static_assert(static_cast<CFIndex>(-1) < 0, "CFIndex is signed");
static_assert(sizeof(Boolean) == 1, "Boolean is one unsigned byte");
static_assert(sizeof(UniChar) == 2, "UniChar is one UTF-16 unit");
static_assert(sizeof(CFOptionFlags) == 8 && sizeof(CFTypeID) == 8, "CFOptionFlags and CFTypeID are unsigned long");
static_assert(sizeof(CFStringEncoding) == 4, "CFStringEncoding is UInt32");

static_assert(offsetof(CFRange, location) == 0, "CFRange.location must lie at byte 0");
static_assert(offsetof(CFRange, length) == 8, "CFRange.length must lie at byte 8");
static_assert(sizeof(CFRange) == 16, "CFRange must take 16 bytes");

static_assert(offsetof(CFUUIDBytes, byte0) == 0 && offsetof(CFUUIDBytes, byte15) == 15,
              "CFUUIDBytes holds its bytes in order");
static_assert(sizeof(CFUUIDBytes) == 16 && alignof(CFUUIDBytes) == 1, "CFUUIDBytes must take 16 bytes");

// The values of the options and forms our code passes.
static_assert(kCFStringEncodingUTF8 == 0x08000100, "kCFStringEncodingUTF8");
static_assert(kCFStringNormalizationFormD == 0 && kCFStringNormalizationFormKD == 1 &&
                  kCFStringNormalizationFormC == 2 && kCFStringNormalizationFormKC == 3,
              "normalization forms D, KD, C, KC are 0 to 3");
static_assert(kCFPropertyListImmutable == 0 && kCFPropertyListXMLFormat_v1_0 == 100 &&
                  kCFPropertyListBinaryFormat_v1_0 == 200,
              "property-list options and formats");
