// Every property of every object of the driver, as the audio server may
// ask for it: which object has which selector, whether the server may write
// it, and who owns an object reference that an answer hands out. Tests walk
// this list to check that the four queries agree with each other and that
// no answer leaks or over-releases a reference. The list itself is
// catalogue.def.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <vector>

#include "driver.hpp"

namespace veyra::umbra_test {

// Who owns an object reference in the answer.
enum class Ref {
  None,      // plain data
  Constant,  // a constant: the caller must not release it
  Made,      // made or copied for this query: the caller releases it
  Retained,  // a stored or looked-up value retained for the caller, who releases it
};

struct CatalogueEntry {
  UInt32 selector;
  bool settable;
  Ref ref;
};

// Where a failure about a property that one list has and another lacks
// sends the reader: every copy of the list.
inline constexpr const char* kWherePropertiesAreListed =
    "\nEvery property is listed in Umbra/properties.cpp (the driver's table of the object) and in "
    "Umbra/tests/support/catalogue.def (what the tests and the fuzzer's seeds ask for): change both, then "
    "renew the seeds with Umbra/fuzz/make_corpus.py.";

// The properties of one object, in the order of catalogue.def; none for an
// ID outside the tree.
const std::vector<CatalogueEntry>& catalogueOf(AudioObjectID object);

// Every selector that any object has.
std::vector<UInt32> allSelectors();

// A qualifier that the property accepts (a UID to translate, a clock source
// item), or none. Owns what it makes.
class Qualifier {
 public:
  Qualifier(const Build& build, UInt32 selector);
  ~Qualifier();
  Qualifier(const Qualifier&) = delete;
  Qualifier& operator=(const Qualifier&) = delete;
  const void* data() const { return size_ ? static_cast<const void*>(&value_) : nullptr; }
  UInt32 size() const { return size_; }

 private:
  union {
    CFStringRef uid;
    UInt32 item;
  } value_{};
  UInt32 size_ = 0;
};

// Releases the reference an answer handed out when the caller owns it.
void releaseAnswer(const CatalogueEntry& entry, const Answer& answer);

}  // namespace veyra::umbra_test
