// The dispatch global queue for builds without the macOS SDK, in the
// function forms (dispatch_async_f, dispatch_after_f), which need no
// compiler blocks and exist on macOS as well.
//
// Every global queue is served by one pool of worker threads; delayed work
// becomes due on the host clock (mach/mach_time.h), so a test that freezes
// the clock decides when it runs (standin/control.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_TIME_NOW ((dispatch_time_t)0)
#define DISPATCH_TIME_FOREVER (~(dispatch_time_t)0)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull

#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0

__attribute__((visibility("default"))) dispatch_queue_t dispatch_get_global_queue(intptr_t priority,
                                                                                  uintptr_t flags);
__attribute__((visibility("default"))) dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
__attribute__((visibility("default"))) void dispatch_async_f(dispatch_queue_t queue, void* context,
                                                             dispatch_function_t work);
__attribute__((visibility("default"))) void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue,
                                                             void* context, dispatch_function_t work);

#ifdef __cplusplus
}
#endif
