// The list of changed addresses that a write fills for the server's notice:
// it never writes past the array it is given.

#include <gtest/gtest.h>

#include "property_table.hpp"

namespace veyra::umbra_test {
namespace {

using veyra::umbra::ChangedProperties;

TEST(ChangedProperties, StopsAtTheRoomOfItsArray) {
  struct Guarded {
    AudioObjectPropertyAddress list[2];
    AudioObjectPropertyAddress after;
  } g{};
  g.after = {0x67756172, 0x67756172, 0x67756172};  // 'guar'
  UInt32 count = 99;
  ChangedProperties changed(&count, g.list);
  EXPECT_EQ(count, 0u);
  for (AudioObjectPropertySelector selector :
       {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue,
        kAudioBooleanControlPropertyValue})
    changed.add(selector);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(g.list[0].mSelector, kAudioLevelControlPropertyScalarValue);
  EXPECT_EQ(g.list[1].mSelector, kAudioLevelControlPropertyDecibelValue);
  EXPECT_EQ(g.list[1].mScope, kAudioObjectPropertyScopeGlobal);
  EXPECT_EQ(g.list[1].mElement, kAudioObjectPropertyElementMain);
  EXPECT_EQ(g.after.mSelector, 0x67756172u) << "written past the array";
}

}  // namespace
}  // namespace veyra::umbra_test
