// The root class and protocol, which the Objective-C runtime library defines.
#pragma once
#include <objc/objc.h>

// Forward declarations suffice: NSString and Protocol appear below only as pointer types.
@class NSString, Protocol;
struct _NSZone;

// Instance methods every object answers; the root class below adopts this protocol and adds its
// class methods and the isa field.
@protocol NSObject
- (BOOL)isEqual:(id)object;
@property(readonly) unsigned long hash;
@property(readonly) Class superclass;
- (Class)class;
- (BOOL)isKindOfClass:(Class)aClass;
- (BOOL)isMemberOfClass:(Class)aClass;
- (BOOL)conformsToProtocol:(Protocol*)aProtocol;
- (BOOL)respondsToSelector:(SEL)aSelector;
// Declared copy, so the string a caller gets does not change under them.
@property(readonly, copy) NSString* description;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
  Class isa;
}
+ (void)load;
+ (void)initialize;
- (instancetype)init;
+ (instancetype)new;
+ (instancetype)alloc;
+ (Class)class;
+ (BOOL)instancesRespondToSelector:(SEL)aSelector;
- (id)copy;
- (id)mutableCopy;
@end
