#pragma once
/* The Foundation classes the backends use: a root object, strings, errors, collections, numbers, URLs. */
#import <objc/NSObject.h>
#import <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <os/availability.h>
#include <Block.h>
#include <sys/types.h>
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
// typedef NS_ENUM(NSInteger, X) { ... } expands to typedef enum X : NSInteger X; then enum X :
// NSInteger { ... }, so the type name exists before its constants and the storage size is fixed.
#define NS_ENUM(type, name) \
  enum name : type name;    \
  enum name : type
// Expands exactly as NS_ENUM does.
#define NS_OPTIONS(type, name) \
  enum name : type name;       \
  enum name : type
#define NS_SWIFT_NAME(x)
#define NS_REFINED_FOR_SWIFT
// Marks an initializer that a subclass's own designated initializers must call through; clang
// warns when they do not.
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
#define NS_UNAVAILABLE __attribute__((unavailable))
// The caller owns the returned object and must release it under manual reference counting.
#define NS_RETURNS_RETAINED __attribute__((ns_returns_retained))
// Under C++ the exported names keep C linkage, so C and C++ units refer to the same unmangled
// symbol; the lines below swap in plain extern for C.
#define FOUNDATION_EXPORT extern "C" __attribute__((visibility("default")))
#if !defined(__cplusplus)
#undef FOUNDATION_EXPORT
#define FOUNDATION_EXPORT extern __attribute__((visibility("default")))
#endif
// long is 64 bits on both 64-bit slices, so NSInteger and NSUInteger are 64-bit.
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;
// The largest NSInteger, 2^63 - 1, the value searches return when they find nothing.
#define NSNotFound ((NSInteger)0x7fffffffffffffffL)
NS_ASSUME_NONNULL_BEGIN
@class NSString, NSArray<ObjectType>, NSDictionary<KeyType, ObjectType>, NSError, NSURL, NSData;
@protocol NSCopying
- (id)copyWithZone:(nullable void*)zone;
@end
typedef struct {
  // Zero before the first call; the collection then sets it to track its own progress.
  unsigned long state;
  // Points at the objects of the current batch, in the caller's buffer or in the collection's own
  // storage.
  id __unsafe_unretained _Nullable* _Nullable itemsPtr;
  // The loop compares the value here between batches; a change means the collection was mutated
  // while being enumerated.
  unsigned long* _Nullable mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;
// Each call fills a batch of up to len objects and returns its size; a return of 0 ends the
// enumeration.
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained _Nullable[_Nonnull])buffer
                                    count:(NSUInteger)len;
@end
@interface NSString : NSObject <NSCopying>
@property(readonly) NSUInteger length;
// The pointer lives inside the string and is valid only as long as the string is.
@property(nullable, readonly) const char* UTF8String __attribute__((objc_returns_inner_pointer));
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
+ (instancetype)stringWithFormat:(NSString*)format, ... __attribute__((format(__NSString__, 1, 2)));
- (nullable instancetype)initWithUTF8String:(const char*)nullTerminatedCString;
- (BOOL)isEqualToString:(NSString*)aString;
- (BOOL)hasSuffix:(NSString*)str;
- (NSString*)stringByAppendingPathComponent:(NSString*)str;
@end
@interface NSNumber : NSObject <NSCopying>
+ (NSNumber*)numberWithInt:(int)value;
+ (NSNumber*)numberWithInteger:(NSInteger)value;
+ (NSNumber*)numberWithDouble:(double)value;
+ (NSNumber*)numberWithFloat:(float)value;
+ (NSNumber*)numberWithBool:(BOOL)value;
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
@property(readonly) int intValue;
@property(readonly) double doubleValue;
@property(readonly) BOOL boolValue;
@end
@interface NSArray<__covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)idx;
@property(nullable, nonatomic, readonly) ObjectType firstObject;
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)cnt;
+ (instancetype)array;
@end
@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
- (void)addObject:(ObjectType)anObject;
@end
@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
@property(readonly) NSUInteger count;
- (nullable ObjectType)objectForKey:(KeyType)aKey;
- (nullable ObjectType)objectForKeyedSubscript:(KeyType)key;
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nonnull])keys
                                count:(NSUInteger)cnt;
@end
@interface NSData : NSObject <NSCopying>
@property(readonly) NSUInteger length;
// The pointer lives inside the data object and is valid only as long as that object is.
@property(readonly) const void* bytes __attribute__((objc_returns_inner_pointer));
@end
@interface NSMutableData : NSData
@end
typedef NSString* NSErrorDomain;
FOUNDATION_EXPORT NSErrorDomain const NSOSStatusErrorDomain;
FOUNDATION_EXPORT NSString* const NSLocalizedDescriptionKey;
@interface NSError : NSObject <NSCopying>
+ (instancetype)errorWithDomain:(NSErrorDomain)domain
                           code:(NSInteger)code
                       userInfo:(nullable NSDictionary<NSString*, id>*)dict;
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@property(readonly, copy) NSDictionary<NSString*, id>* userInfo;
@property(readonly, copy) NSString* localizedDescription;
@end
@interface NSURL : NSObject <NSCopying>
+ (instancetype)fileURLWithPath:(NSString*)path;
+ (nullable instancetype)URLWithString:(NSString*)URLString;
@property(nullable, readonly, copy) NSString* path;
@end
@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle;
@property(readonly, copy) NSString* bundlePath;
@property(nullable, readonly, copy) NSString* bundleIdentifier;
@end
@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo* processInfo;
@property(readonly, copy) NSArray<NSString*>* arguments;
@end
// A communication channel; a run loop with one attached has an input source.
@interface NSPort : NSObject
+ (NSPort*)port;
@end
typedef NSString* NSRunLoopMode;
FOUNDATION_EXPORT NSRunLoopMode const NSDefaultRunLoopMode;
@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* mainRunLoop;
- (void)addPort:(NSPort*)aPort forMode:(NSRunLoopMode)mode;
// Returns at once when no input source or timer is attached.
- (void)run;
@end
@interface NSException : NSObject
@property(readonly, copy) NSString* name;
@property(nullable, readonly, copy) NSString* reason;
@end
FOUNDATION_EXPORT void NSLog(NSString* format, ...) __attribute__((format(__NSString__, 1, 2)));
NS_ASSUME_NONNULL_END
