// The dispatch library. Builds without the macOS SDK get the global queue in
// the function forms (dispatch_async_f, dispatch_after_f), which need no
// compiler blocks and exist on macOS as well: every global queue is served
// by one pool of worker threads; delayed work becomes due on the host clock
// (mach/mach_time.h), so a test that freezes the clock decides when it runs
// (standin/control.h).
//
// The Apple build (the stand-in SDK includes this file) also declares the
// serial queues, blocks forms, semaphores and the main queue that the helper
// and the streamer use; in Objective-C, as on macOS, queues are objects that
// ARC retains and releases.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__APPLE__)
#include <os/availability.h>
#if defined(__OBJC__)
#import <objc/NSObject.h>
#endif
#endif

#if defined(__APPLE__) && defined(__OBJC__)
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_attr <OS_dispatch_object>
@end
@protocol OS_dispatch_semaphore <OS_dispatch_object>
@end
@protocol OS_dispatch_group <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_object>* dispatch_object_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_global_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_main_t;
typedef NSObject<OS_dispatch_queue_attr>* dispatch_queue_attr_t;
typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
typedef NSObject<OS_dispatch_group>* dispatch_group_t;
#define DISPATCH_RETURNS_RETAINED __attribute__((ns_returns_retained))
#else
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_s* dispatch_queue_global_t;
#if defined(__APPLE__)
typedef struct dispatch_queue_s* dispatch_queue_main_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef struct dispatch_group_s* dispatch_group_t;
#define DISPATCH_RETURNS_RETAINED
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_TIME_NOW ((dispatch_time_t)0)
#define DISPATCH_TIME_FOREVER (~(dispatch_time_t)0)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull

#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0

__attribute__((visibility("default"))) dispatch_queue_global_t dispatch_get_global_queue(intptr_t priority,
                                                                                         uintptr_t flags);
__attribute__((visibility("default"))) dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
__attribute__((visibility("default"))) void dispatch_async_f(dispatch_queue_t queue, void* context,
                                                             dispatch_function_t work);
__attribute__((visibility("default"))) void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue,
                                                             void* context, dispatch_function_t work);

#if defined(__APPLE__)
#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN
#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)NULL)

// The main queue is a process-wide object that the library exports.
struct dispatch_queue_s;
extern struct dispatch_queue_s _dispatch_main_q;
#if defined(__OBJC__) && __has_feature(objc_arc)
#define dispatch_get_main_queue() ((__bridge dispatch_queue_main_t)(void*)&(_dispatch_main_q))
#else
#define dispatch_get_main_queue() ((dispatch_queue_main_t)(void*)&(_dispatch_main_q))
#endif

DISPATCH_RETURNS_RETAINED dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
DISPATCH_RETURNS_RETAINED dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);
DISPATCH_RETURNS_RETAINED dispatch_group_t dispatch_group_create(void);
void dispatch_group_enter(dispatch_group_t group);
void dispatch_group_leave(dispatch_group_t group);
intptr_t dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);
__attribute__((noreturn)) void dispatch_main(void);
#ifdef __BLOCKS__
typedef void (^dispatch_block_t)(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync(dispatch_queue_t queue, __attribute__((noescape)) dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
#endif
#endif

#ifdef __cplusplus
}
#endif
