// Controls of the platform stand-ins, for tests and the audio-server stand-in:
// only they get this folder on their include path (target standin_control),
// so the driver cannot include it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STANDIN_EXPORT __attribute__((visibility("default")))

// Host clock. By default it follows CLOCK_MONOTONIC with a 1/1 timebase.
// Frozen, it stands at a value that only standin_clock_set / _advance move.
STANDIN_EXPORT void standin_clock_freeze(uint64_t ticks);
STANDIN_EXPORT void standin_clock_set(uint64_t ticks);
STANDIN_EXPORT void standin_clock_advance(uint64_t ticks);
STANDIN_EXPORT void standin_clock_thaw(void);
STANDIN_EXPORT void standin_clock_set_timebase(uint32_t numer, uint32_t denom);

// Dispatch queue. Blocks until no work is queued or running that is due
// now; delayed work that is not yet due does not count.
STANDIN_EXPORT void standin_dispatch_wait_idle(void);
// Number of delayed work items waiting for their time.
STANDIN_EXPORT unsigned standin_dispatch_pending_delayed(void);
// Host-clock tick at which the earliest delayed item becomes due, or
// UINT64_MAX when none waits.
STANDIN_EXPORT uint64_t standin_dispatch_next_due_ticks(void);

// CoreFoundation: objects alive that are not constants (constant strings,
// booleans, constant UUIDs and bundles are not counted). A loop of queries
// that leaves this number higher than before has leaked a reference.
STANDIN_EXPORT long standin_cf_live_objects(void);
// Whether an object is a constant, which survives any number of releases
// (as a constant string on macOS): handing one out needs no reference.
STANDIN_EXPORT int standin_cf_is_constant(const void* cf);

#ifdef __cplusplus
}
#endif
