// The properties are listed twice on purpose: the driver's tables say what
// it answers, the tests' catalogue (support/catalogue.def) what the server
// may ask for, and every other driver test and the fuzzer's seeds walk the
// catalogue. A row added to one and not the other would go untested, or be
// asked for in vain; this test compares the two lists, object by object.

#include <gtest/gtest.h>

#include <string>

#include "catalogue.hpp"
#include "property_table.hpp"

namespace veyra::umbra_test {
namespace {

using veyra::umbra::propertiesOf;
using veyra::umbra::Property;
using veyra::umbra::PropertyTable;

std::string objectName(AudioObjectID object) {
  static const char* const kNames[] = {"no object",    "plug-in",      "box",           "device",        "input stream",
                                       "input volume", "input mute",   "output stream", "output volume", "output mute",
                                       "pitch adjust", "clock source", "mirror device", "no object"};
  return "object " + std::to_string(object) + " (" + kNames[object < 13 ? object : 13] + ")";
}

const char* writable(bool settable) { return settable ? "settable" : "read-only"; }

TEST(Catalogue, ListsExactlyThePropertiesOfTheDriversTables) {
  for (AudioObjectID object = 0; object <= 13; ++object) {
    const PropertyTable table = propertiesOf(object);
    const auto& catalogue = catalogueOf(object);
    EXPECT_EQ(table.isObject(), !catalogue.empty()) << objectName(object) << kWherePropertiesAreListed;
    for (UInt32 i = 0; i < table.count; ++i) {
      const Property& row = table.entries[i];
      if (table.find(row.selector) != &row)
        ADD_FAILURE() << objectName(object) << ": the driver's table has " << fourccText(row.selector)
                      << " twice; the second row is never read";
      const CatalogueEntry* entry = nullptr;
      for (const CatalogueEntry& e : catalogue)
        if (e.selector == row.selector) entry = &e;
      if (entry == nullptr)
        ADD_FAILURE() << objectName(object) << ": the driver answers " << fourccText(row.selector) << " ("
                      << writable(row.settable()) << "), the catalogue lacks it" << kWherePropertiesAreListed;
      else if (entry->settable != row.settable())
        ADD_FAILURE() << objectName(object) << ": " << fourccText(row.selector) << " is " << writable(row.settable())
                      << " in the driver's table, " << writable(entry->settable) << " in the catalogue"
                      << kWherePropertiesAreListed;
    }
    for (const CatalogueEntry& e : catalogue)
      if (table.find(e.selector) == nullptr)
        ADD_FAILURE() << objectName(object) << ": the catalogue lists " << fourccText(e.selector)
                      << ", the driver's table lacks it" << kWherePropertiesAreListed;
  }
}

}  // namespace
}  // namespace veyra::umbra_test
