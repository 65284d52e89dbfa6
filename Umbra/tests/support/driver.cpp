/*
 * Calls a loaded driver bundle through the interface table it returns, with one method per
 * property query, each addressing the main element for client process 0. The clock is frozen at
 * kStartTicks before the bundle opens. The destructor moves the clock through every delayed work
 * item before unloading. get fills its buffer and size with marker values first, so tests can see
 * what the driver wrote.
 */
#include "driver.hpp"

#include <mach/mach_time.h>

#include <algorithm>

namespace veyra::umbra_test {

bool Answer::untouched() const {
  // Also true for an empty buffer, which get returns when room is 0.
  return std::all_of(bytes.begin(), bytes.end(), [](UInt8 b) { return b == kUntouchedByte; });
}

void advanceClockNanoseconds(uint64_t ns) {
  mach_timebase_info_data_t tb;
  mach_timebase_info(&tb);
  // Ticks = ns * denom / numer: with numer 125 and denom 3, 1000 ns becomes 24 ticks; long double
  // keeps the product from overflowing 64 bits.
  standin_clock_advance(static_cast<uint64_t>(static_cast<long double>(ns) * tb.denom / tb.numer));
  standin_dispatch_wait_idle();
}

Driver::Driver(const Build& b, Options options) : build(b) {
  // Frozen before the bundle is opened, so loading and Initialize already see the frozen clock.
  standin_clock_freeze(kStartTicks);
  plugIn_ = std::make_unique<halhost::PlugIn>(build.bundlePath);
  if (options.initialize) {
    // A failed Initialize counts as a test failure, but the Driver is still built and the test
    // goes on.
    EXPECT_EQ(initialize(), 0);
  }
}

Driver::~Driver() {
  // Deferred work (notices, configuration-change requests, the identify
  // notice two seconds later) must run before the module goes away.
  standin_dispatch_wait_idle();
  // Jumps the clock to each delayed item's due time and drains it, rechecking because running
  // items can leave more pending; the due > now guard keeps an overdue item from wrapping the
  // unsigned difference.
  while (standin_dispatch_pending_delayed() > 0) {
    const uint64_t due = standin_dispatch_next_due_ticks();
    const uint64_t now = mach_absolute_time();
    standin_clock_advance(due > now ? due - now : 0);
    standin_dispatch_wait_idle();
  }
  // Unloads the bundle after the drain, while host, whose reference the driver holds, still
  // exists.
  plugIn_.reset();
}

OSStatus Driver::initialize() { return calls().Initialize(ref(), host.ref()); }

bool Driver::has(AudioObjectID obj, UInt32 selector, UInt32 scope) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  return calls().HasProperty(ref(), obj, 0, &address);
}

OSStatus Driver::settable(AudioObjectID obj, UInt32 selector, Boolean* out, UInt32 scope) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  return calls().IsPropertySettable(ref(), obj, 0, &address, out);
}

OSStatus Driver::size(AudioObjectID obj, UInt32 selector, UInt32* out, UInt32 scope, const void* qualifier,
                      UInt32 qualifierSize) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  return calls().GetPropertyDataSize(ref(), obj, 0, &address, qualifierSize, qualifier, out);
}

Answer Driver::get(AudioObjectID obj, UInt32 selector, UInt32 room, UInt32 scope, const void* qualifier,
                   UInt32 qualifierSize) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  // At least one byte, so data() is non-null even for room 0; the size starts at kUntouchedSize to
  // show whether the driver wrote it.
  Answer a{0, kUntouchedSize, std::vector<UInt8>(std::max<UInt32>(room, 1), kUntouchedByte)};
  a.status = calls().GetPropertyData(ref(), obj, 0, &address, qualifierSize, qualifier, room, &a.size, a.bytes.data());
  // Drops the padding byte when room is 0; otherwise the length is unchanged.
  a.bytes.resize(room);
  return a;
}

OSStatus Driver::set(AudioObjectID obj, UInt32 selector, const void* data, UInt32 dataSize, UInt32 scope) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  // Writes pass no qualifier.
  return calls().SetPropertyData(ref(), obj, 0, &address, 0, nullptr, dataSize, data);
}

}  // namespace veyra::umbra_test
