// A CoreFoundation subset for builds without the macOS SDK.
//
// It declares exactly what the driver and its hosts use, under the SDK's
// names, so the driver source compiles unchanged against the real framework.
// Objects are reference counted as on macOS; the counts are readable through
// CFGetRetainCount so that tests catch a leaked or over-released reference.
// Constant strings (CFSTR) live for the whole process but still count their
// retains and releases, so a reference handed out without a retain shows.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CF_EXPORT __attribute__((visibility("default")))

// Basic scalar types of the platform.
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef UInt32 CFStringEncoding;

// In Objective-C (the Apple build) the object types bridge to their
// Foundation classes, so ARC code converts them with __bridge casts.
#if defined(__OBJC__)
#define CF_BRIDGED_TYPE(T) __attribute__((objc_bridge(T)))
#define CF_BRIDGED_MUTABLE_TYPE(T) __attribute__((objc_bridge_mutable(T)))
#else
#define CF_BRIDGED_TYPE(T)
#define CF_BRIDGED_MUTABLE_TYPE(T)
#endif

typedef const void* CFTypeRef;
typedef const void* CFPropertyListRef;
typedef const struct CF_BRIDGED_TYPE(id) __CFAllocator* CFAllocatorRef;
typedef const struct CF_BRIDGED_TYPE(NSString) __CFString* CFStringRef;
typedef const struct CF_BRIDGED_TYPE(NSNumber) __CFBoolean* CFBooleanRef;
typedef const struct CF_BRIDGED_TYPE(NSNumber) __CFNumber* CFNumberRef;
typedef const struct CF_BRIDGED_TYPE(id) __CFUUID* CFUUIDRef;
typedef const struct CF_BRIDGED_TYPE(NSURL) __CFURL* CFURLRef;
typedef const struct CF_BRIDGED_TYPE(NSDictionary) __CFDictionary* CFDictionaryRef;
typedef struct CF_BRIDGED_TYPE(id) __CFBundle* CFBundleRef;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

// ---- Reference counting and identity -----------------------------------

CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
CF_EXPORT void CFRelease(CFTypeRef cf);
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
CF_EXPORT Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// ---- Strings (UTF-8 inside) ----------------------------------------------

enum { kCFStringEncodingUTF8 = 0x08000100 };

typedef CFIndex CFComparisonResult;
enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };
typedef unsigned long CFOptionFlags;
typedef CFOptionFlags CFStringCompareFlags;

CF_EXPORT CFTypeID CFStringGetTypeID(void);
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);
CF_EXPORT Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CF_EXPORT CFIndex CFStringGetLength(CFStringRef s);

// A constant string for a literal: one object per distinct text for the
// life of the process.
CF_EXPORT CFStringRef __CFStringMakeConstantString(const char* cStr);
#if defined(__APPLE__) && defined(__CONSTANT_CFSTRINGS__)
// clang for Apple targets emits constant string objects itself.
#define CFSTR(cStr) ((CFStringRef)__builtin___CFStringMakeConstantString("" cStr ""))
#else
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
#endif

// ---- Booleans and numbers ------------------------------------------------

CF_EXPORT extern const CFBooleanRef kCFBooleanTrue;
CF_EXPORT extern const CFBooleanRef kCFBooleanFalse;
CF_EXPORT CFTypeID CFBooleanGetTypeID(void);
CF_EXPORT Boolean CFBooleanGetValue(CFBooleanRef b);

typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
};
CF_EXPORT CFTypeID CFNumberGetTypeID(void);
CF_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* valuePtr);
CF_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

// ---- UUIDs ------------------------------------------------------------------

typedef struct {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

CF_EXPORT CFTypeID CFUUIDGetTypeID(void);
CF_EXPORT CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
CF_EXPORT CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidText);
CF_EXPORT CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
// A process-lifetime UUID object per distinct value (never to be released).
CF_EXPORT CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                                   UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                                   UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15);

// ---- URLs -------------------------------------------------------------------

CF_EXPORT CFTypeID CFURLGetTypeID(void);
CF_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                                   CFIndex maxBufLen);

// ---- Bundles ------------------------------------------------------------------

// Finds a loaded bundle by its identifier. A bundle counts as loaded when a
// shared object mapped into this process lies in its Contents/MacOS folder;
// its identifier is read from its own Contents/Info.plist (XML or binary).
// Follows the Get rule: the caller does not release the result.
CF_EXPORT CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
// Get rule: the value belongs to the bundle.
CF_EXPORT CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
// Copy rule: the caller releases the URL. Null when no such resource exists.
CF_EXPORT CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                           CFStringRef subDirName);

// ---- Data, collections, property lists and text rules ----------------------
//
// The helper reads property lists and applies its text rules through these
// (on every build: here its CoreFoundation paths run against this stand-in),
// the streamer hands image data around in them.

#if defined(__clang__)
#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#define CF_RETURNS_NOT_RETAINED __attribute__((cf_returns_not_retained))
#else
#define CF_RETURNS_RETAINED
#define CF_RETURNS_NOT_RETAINED
#endif

typedef UInt16 UniChar;
typedef UInt32 OSType;
typedef double CFTimeInterval;
typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

typedef struct CF_BRIDGED_MUTABLE_TYPE(NSMutableString) __CFString* CFMutableStringRef;
typedef const struct CF_BRIDGED_TYPE(NSData) __CFData* CFDataRef;
typedef struct CF_BRIDGED_MUTABLE_TYPE(NSMutableData) __CFData* CFMutableDataRef;
typedef const struct CF_BRIDGED_TYPE(NSArray) __CFArray* CFArrayRef;
typedef struct CF_BRIDGED_MUTABLE_TYPE(NSMutableDictionary) __CFDictionary* CFMutableDictionaryRef;
typedef struct CF_BRIDGED_TYPE(NSError) __CFError* CFErrorRef;

// Data
CF_EXPORT CF_RETURNS_RETAINED CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CF_EXPORT CF_RETURNS_RETAINED CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
CF_EXPORT CFIndex CFDataGetLength(CFDataRef theData);
CF_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef theData);

// Numbers: whether the value is stored as a floating-point type
CF_EXPORT Boolean CFNumberIsFloatType(CFNumberRef number);

// Arrays and dictionaries (Get rule)
CF_EXPORT CFTypeID CFArrayGetTypeID(void);
CF_EXPORT CFIndex CFArrayGetCount(CFArrayRef theArray);
CF_EXPORT const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CF_EXPORT CFTypeID CFDictionaryGetTypeID(void);
CF_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
CF_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);

// Property lists, XML and binary
typedef CFOptionFlags CFPropertyListMutabilityOptions;
enum {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1,
  kCFPropertyListMutableContainersAndLeaves = 2,
};
typedef CFIndex CFPropertyListFormat;
enum {
  kCFPropertyListOpenStepFormat = 1,
  kCFPropertyListXMLFormat_v1_0 = 100,
  kCFPropertyListBinaryFormat_v1_0 = 200,
};
// Create rule. Reads the XML and the binary format (`format` tells which).
// As Apple documents it, data that is no property list, or a damaged or
// truncated one, gives NULL and, when `error` is given, a new error that the
// caller releases (Cocoa domain, kCFPropertyListReadCorruptError). Apple does
// not document these, and this stand-in answers them its own way:
//   - the old OpenStep text format, which macOS reads, is refused here as
//     damaged (libplist underneath reads only XML and binary);
//   - text that is not valid UTF-8 inside a string refuses the whole list;
//   - the wording of the error's description.
CF_EXPORT CF_RETURNS_RETAINED CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                                                             CFOptionFlags options,
                                                                             CFPropertyListFormat* format,
                                                                             CFErrorRef* error);

// Strings: bytes in and out, canonical composition, user-perceived characters
CF_EXPORT CF_RETURNS_RETAINED CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes,
                                                                  CFIndex numBytes, CFStringEncoding encoding,
                                                                  Boolean isExternalRepresentation);
CF_EXPORT CF_RETURNS_RETAINED CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                                           CFStringRef theString);
CF_EXPORT CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                                   Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen,
                                   CFIndex* usedBufLen);
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
typedef CFIndex CFStringNormalizationForm;
enum {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3,
};
CF_EXPORT void CFStringNormalize(CFMutableStringRef theString, CFStringNormalizationForm theForm);
// The composed character sequence (a user-perceived character: a base with
// its combining marks, a surrogate pair, a Hangul syllable of jamo) around
// the UTF-16 unit at theIndex. An index outside the string is undefined
// behaviour, not an error: callers check it; this stand-in ends the process.
// Where Apple's documentation stops (a CR LF pair, emoji joined by ZWJ,
// flags of two regional indicators, emoji modifiers) the stand-in counts an
// extended grapheme cluster (ICU), each of those as one sequence.
CF_EXPORT CFRange CFStringGetRangeOfComposedCharactersAtIndex(CFStringRef theString, CFIndex theIndex);

// Errors. A property list that cannot be read comes back as NULL with an
// error of the Cocoa domain whose code is one of these.
enum {
  kCFPropertyListReadCorruptError = 3840,
  kCFPropertyListReadUnknownVersionError = 3841,
  kCFPropertyListReadStreamError = 3842,
  kCFPropertyListWriteStreamError = 3851,
};
CF_EXPORT extern const CFStringRef kCFErrorDomainCocoa;
CF_EXPORT CFTypeID CFErrorGetTypeID(void);
CF_EXPORT CFStringRef CFErrorGetDomain(CFErrorRef err);
CF_EXPORT CFIndex CFErrorGetCode(CFErrorRef err);
CF_EXPORT CF_RETURNS_RETAINED CFStringRef CFErrorCopyDescription(CFErrorRef err);

#ifdef __cplusplus
}
#endif

#include <CoreFoundation/CFPlugInCOM.h>
