// The server asks about the box and its devices from several threads while
// another thread acquires, releases and renames the box. Every answer must
// be one that some moment's state gives, and (under ThreadSanitizer) no
// value may be read while it is being written.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

TEST(BoxRace, QueriesRacingAcquireReleaseAndRenameSeeWholeStates) {
  Driver d(kSpeaker);
  std::atomic<bool> stop{false};
  const CFStringRef names[] = {CFSTR("Left Box"), CFSTR("Right Box")};

  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      EXPECT_EQ(d.setValue<UInt32>(2, kAudioBoxPropertyAcquired, i % 2), 0);
      EXPECT_EQ(d.setValue(2, kAudioObjectPropertyName, names[i % 2]), 0);
    }
    stop = true;
  });

  auto reader = [&] {
    while (!stop) {
      const Answer plugInDevices = d.get(1, kAudioPlugInPropertyDeviceList, 8);
      EXPECT_EQ(plugInDevices.status, 0);
      EXPECT_TRUE(plugInDevices.size == 0 || plugInDevices.size == 8) << plugInDevices.size;

      const Answer owned = d.get(1, kAudioObjectPropertyOwnedObjects, 8);
      EXPECT_TRUE(owned.size == 4 || owned.size == 8) << owned.size;
      EXPECT_EQ(owned.as<AudioObjectID>(0), 2u);

      const Answer boxDevices = d.get(2, kAudioBoxPropertyDeviceList, 8);
      EXPECT_EQ(boxDevices.status, 0);
      EXPECT_TRUE(boxDevices.size == 0 || boxDevices.size == 8) << boxDevices.size;

      const Answer acquired = d.get(2, kAudioBoxPropertyAcquired, 4);
      EXPECT_LE(acquired.as<UInt32>(), 1u);

      const Answer name = d.get(2, kAudioObjectPropertyName, 8);
      ASSERT_EQ(name.status, 0);
      CFStringRef n = name.as<CFStringRef>();
      const std::string t = text(n);
      EXPECT_TRUE(t == "Left Box" || t == "Right Box" || t == kSpeaker.boxNameDefault) << t;
      CFRelease(n);
    }
  };
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  writer.join();
  for (auto& r : readers) r.join();
  standin_dispatch_wait_idle();

  // The storage holds the state of the last write, which acquired the box.
  EXPECT_EQ(d.host.stored("box acquired"), kCFBooleanTrue);
}

}  // namespace
}  // namespace veyra::umbra_test
