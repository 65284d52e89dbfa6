// The stand-ins the driver relies on: reference counts that show leaks and
// over-releases, strings that refuse invalid UTF-8, the frozen host clock,
// and deferred work that runs when its time has come, from any thread.

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>
#include <standin/control.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Takes the live-object count first so the check holds whatever other tests left alive; one create
// adds one live object, and only the second release, taking the retain count from 2 to 0, removes
// it.
TEST(CoreFoundation, CreatedStringsAreCountedUntilTheLastRelease) {
  const long live = standin_cf_live_objects();
  CFStringRef s = CFStringCreateWithCString(nullptr, "Veyra", kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(standin_cf_live_objects(), live + 1);
  CFRetain(s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  CFRelease(s);
  EXPECT_EQ(standin_cf_live_objects(), live);
}

TEST(CoreFoundation, ConstantStringsAreOnePerTextAndCountRetains) {
  CFStringRef a = CFSTR("box acquired");
  // Two uses of the same literal text give the same pointer, so a constant string is one object
  // per text.
  EXPECT_EQ(a, CFSTR("box acquired"));
  // Reads the current count as a base rather than assuming one, so the check holds however many
  // retains the shared constant already has.
  const CFIndex base = CFGetRetainCount(a);
  CFRetain(a);
  EXPECT_EQ(CFGetRetainCount(a), base + 1);
  CFRelease(a);
  EXPECT_EQ(CFGetRetainCount(a), base);
}

// The server releases every object a property hands it, constants too; a
// constant survives any number of releases, as on macOS.
TEST(CoreFoundation, AConstantStringSurvivesAnyRelease) {
  CFStringRef a = CFSTR("handed out without a reference");
  // Three releases with no matching retain; the checks after show the constant is still the same
  // object with all 30 characters.
  for (int i = 0; i < 3; ++i) CFRelease(a);
  EXPECT_EQ(a, CFSTR("handed out without a reference"));
  EXPECT_EQ(CFStringGetLength(a), 30);
}

TEST(CoreFoundation, StringsCompareByContent) {
  CFStringRef made = CFStringCreateWithCString(nullptr, "VeyraMic_UID", kCFStringEncodingUTF8);
  EXPECT_EQ(CFStringCompare(made, CFSTR("VeyraMic_UID"), 0), kCFCompareEqualTo);
  // Comparison with no options is case-sensitive: only letter case differs here, and the result is
  // not equal.
  EXPECT_NE(CFStringCompare(made, CFSTR("veyramic_uid"), 0), kCFCompareEqualTo);
  EXPECT_TRUE(CFEqual(made, CFSTR("VeyraMic_UID")));
  CFRelease(made);
}

TEST(CoreFoundation, InvalidUTF8MakesNoString) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // Pairs each byte string with whether it is valid UTF-8; creation must succeed for exactly the
  // valid ones and give null for the rest.
  for (const Case& k : {Case{"plain", true},
                        Case{"Gr\xC3\xBC\xC3\x9F"
                             "e",
                             true},
                        Case{"\xF0\x9F\x8E\xA7", true}, Case{"\xC3", false}, Case{"\xC0\xAF", false},
                        Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false}, Case{"\xFF", false}}) {
    // Tags any failure with the bytes that caused it, since all cases share one test.
    SCOPED_TRACE(k.bytes);
    CFStringRef s = CFStringCreateWithCString(nullptr, k.bytes, kCFStringEncodingUTF8);
    EXPECT_EQ(s != nullptr, k.valid);
    // Only strings that were made are released; a null result needs no release.
    if (s) CFRelease(s);
  }
}

TEST(CoreFoundation, NumbersConvertToSigned32Bits) {
  // 0x100000005 is 2^32 + 5: too big for 32 bits, so the conversion reports a loss and keeps the
  // low 32 bits, giving 5.
  const SInt64 big = 0x100000005;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  SInt32 v = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &v));  // does not fit: reported lossy
  EXPECT_EQ(v, 5);
  CFRelease(n);
}

TEST(CoreFoundation, UUIDsFromTextAndBytesAreEqual) {
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                                      0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  // The text mixes lowercase and uppercase hex digits, so its equality with the byte-built
  // constant shows that parsing ignores case.
  CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, CFSTR("443abab8-E7B3-491A-B985-BEB9187030DB"));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(CFEqual(constant, parsed));
  CFRelease(parsed);
  // A truncated UUID string parses to null, so nothing is left to release.
  EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8-E7B3")), nullptr);
}

TEST(CoreFoundation, NoBundleIsFoundForAnIdentifierNothingLoadedCarries) {
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.nothing")), nullptr);
}

TEST(CoreFoundation, RetainsAndReleasesFromManyThreadsBalance) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "shared", kCFStringEncodingUTF8);
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Four threads each run 10000 retain-release pairs on one string; a final count of 1 shows no
  // update was lost to a race.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s] {
      for (int i = 0; i < 10000; ++i) {
        CFRetain(s);
        CFRelease(s);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

TEST(HostClock, FrozenClockMovesOnlyWhenTold) {
  // Freezing pins mach_absolute_time at 500 ticks; advancing by 25 gives 525, and nothing else
  // moves it while frozen.
  standin_clock_freeze(500);
  EXPECT_EQ(mach_absolute_time(), 500u);
  standin_clock_advance(25);
  EXPECT_EQ(mach_absolute_time(), 525u);
  // After thawing the clock runs again and never goes backwards between two reads.
  standin_clock_thaw();
  const uint64_t a = mach_absolute_time();
  EXPECT_LE(a, mach_absolute_time());
}

TEST(HostClock, TimebaseIsReported) {
  standin_clock_set_timebase(125, 3);
  mach_timebase_info_data_t tb{};
  EXPECT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
  EXPECT_EQ(tb.numer, 125u);
  EXPECT_EQ(tb.denom, 3u);
  // Restores a 1:1 timebase so later tests that read ticks as nanoseconds are not thrown off.
  standin_clock_set_timebase(1, 1);
}

// Worker for dispatched work: the context is a std::atomic<int>, incremented atomically because
// items may run on several threads at once.
void countUp(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

TEST(Dispatch, AsyncWorkFromManyThreadsAllRuns) {
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&count] {
      // Four threads each queue 250 items, 1000 in all, onto the global queue at the same time.
      for (int i = 0; i < 250; ++i) dispatch_async_f(dispatch_get_global_queue(0, 0), &count, countUp);
    });
  for (auto& t : threads) t.join();
  // Waits until all queued work has run; reading the count before this would race with the
  // workers.
  standin_dispatch_wait_idle();
  EXPECT_EQ(count.load(), 1000);
}

TEST(Dispatch, DelayedWorkWaitsForTheFrozenClock) {
  // A 1:1 timebase makes ticks equal nanoseconds, so a 2 s delay from tick 1000 falls due at tick
  // 1000 + 2,000,000,000.
  standin_clock_set_timebase(1, 1);
  standin_clock_freeze(1000);
  std::atomic<int> count{0};
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), dispatch_get_global_queue(0, 0), &count,
                   countUp);
  EXPECT_EQ(standin_dispatch_pending_delayed(), 1u);
  EXPECT_EQ(standin_dispatch_next_due_ticks(), 1000 + 2 * NSEC_PER_SEC);
  // One tick short of due: even once the queue drains, the work has not run.
  standin_clock_advance(2 * NSEC_PER_SEC - 1);
  standin_dispatch_wait_idle();
  EXPECT_EQ(count.load(), 0);
  // The last tick makes it due; it runs once and leaves no delayed work pending.
  standin_clock_advance(1);
  standin_dispatch_wait_idle();
  EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(standin_dispatch_pending_delayed(), 0u);
  standin_clock_thaw();
}

}  // namespace
