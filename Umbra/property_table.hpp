// The property tables: every object answers from one constant table of its
// properties, one row per selector, and the server's reads and writes of
// that object go through the same rows. A row holds
//
//   - the selector;
//   - how big the value is (of one entry, for a list);
//   - for a list, how many entries it has now;
//   - the function that produces the value;
//   - the function that stores a written value, or none: a property is
//     settable exactly when its row has a write;
//   - in which scopes HasProperty admits it.
//
// HasProperty, IsPropertySettable, GetPropertyDataSize, GetPropertyData and
// SetPropertyData all read the same row, so what an object has, how big it
// is, what it delivers and what the server may write cannot disagree.
//
// The tables are in properties.cpp, the writes in writes.cpp.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstring>

namespace veyra::umbra {

// One query as a row sees it, after the argument checks.
struct Query {
  AudioObjectID object;
  const AudioObjectPropertyAddress& address;
  UInt32 qualifierSize;
  const void* qualifier;
};

// The caller's buffer: `room` bytes at `data`. Whatever writes a value sets
// outDataSize with it; a failed answer writes neither.
struct Reply {
  UInt32 room;
  UInt32* outDataSize;
  void* data;
};

// One write as a row sees it, after the selector has matched: the server's
// inDataSize and inData (which may be null).
struct Written {
  AudioObjectID object;
  UInt32 size;
  const void* data;
};

// The addresses a write reports as changed, which Umbra_SetPropertyData
// announces once the state lock is released: always global scope, main
// element, at most kMaxChangedProperties of them. The list is the caller's
// array; an address beyond its room is dropped, never written past it.
inline constexpr UInt32 kMaxChangedProperties = 2;

class ChangedProperties {
 public:
  ChangedProperties(UInt32* count, AudioObjectPropertyAddress* list, UInt32 room)
      : count_(count), list_(list), room_(room) {
    *count_ = 0;
  }
  template <UInt32 N>
  ChangedProperties(UInt32* count, AudioObjectPropertyAddress (&list)[N]) : ChangedProperties(count, list, N) {}
  void add(AudioObjectPropertySelector selector) {
    if (*count_ >= room_) return;
    list_[(*count_)++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  }

 private:
  UInt32* count_;
  AudioObjectPropertyAddress* list_;
  UInt32 room_;
};

// Copies a written value out of the server's buffer, which need not be
// aligned for T. Every write checks the size first, then the value: a size
// other than T's is the wrong size, a missing buffer a refused value.
template <typename T>
OSStatus takeValue(const Written& w, T& out) {
  if (w.size != sizeof(T)) return kAudioHardwareBadPropertySizeError;
  if (w.data == nullptr) return kAudioHardwareIllegalOperationError;
  std::memcpy(&out, w.data, sizeof(T));
  return kAudioHardwareNoError;
}

using Produce = OSStatus (*)(const Query&, Reply&);
using CountEntries = UInt32 (*)(const Query&);
using Write = OSStatus (*)(const Written&, ChangedProperties&);

enum class Presence : UInt8 {
  AnyScope,
  // HasProperty admits these only for the input or output scope; the other
  // queries answer them in any scope.
  InputOrOutputScope,
};

struct Property {
  AudioObjectPropertySelector selector;
  UInt32 size;           // bytes of the value; of one entry for a list
  CountEntries entries;  // lists only: entries the value has now
  Produce produce;
  Write write;  // null for a property the server may not write
  Presence presence;

  constexpr bool settable() const { return write != nullptr; }
};

constexpr Property fixed(AudioObjectPropertySelector selector, UInt32 size, Produce produce, Write write = nullptr,
                         Presence presence = Presence::AnyScope) {
  return {selector, size, nullptr, produce, write, presence};
}
// Lists are never written.
constexpr Property list(AudioObjectPropertySelector selector, UInt32 entrySize, CountEntries entries, Produce produce) {
  return {selector, entrySize, entries, produce, nullptr, Presence::AnyScope};
}

// An object's table; an empty one (no entries) for an ID outside the tree.
struct PropertyTable {
  const Property* entries;
  UInt32 count;

  constexpr bool isObject() const { return entries != nullptr; }
  // The row of the selector, or null when the object has no such property.
  const Property* find(AudioObjectPropertySelector selector) const {
    for (UInt32 i = 0; i < count; ++i)
      if (entries[i].selector == selector) return &entries[i];
    return nullptr;
  }
};
template <UInt32 N>
constexpr PropertyTable tableOf(const Property (&entries)[N]) {
  return {entries, N};
}

// The table of an object of the tree (properties.cpp); an empty one for any
// other ID. Every property entry point asks this once and then does one of
// the operations below on the table it gets.
PropertyTable propertiesOf(AudioObjectID object);

// The five operations on a table, one per property entry point, after the
// entry point has checked the driver reference and its pointers and has
// found the object. A selector the table lacks is
// kAudioHardwareUnknownPropertyError (false from hasProperty), with nothing
// written.
bool hasProperty(PropertyTable table, const AudioObjectPropertyAddress& address);
OSStatus isPropertySettable(PropertyTable table, const AudioObjectPropertyAddress& address, Boolean* outIsSettable);
OSStatus propertyDataSize(PropertyTable table, const Query& q, UInt32* outDataSize);
// A fixed-size value refuses a buffer smaller than its row's size before
// its producer runs; a list delivers what fits.
OSStatus propertyData(PropertyTable table, const Query& q, Reply& r);
// The row of the selector must have a write (else
// kAudioHardwareUnknownPropertyError), which then checks the size and the
// value and reports what changed.
OSStatus writeProperty(PropertyTable table, const Written& w, AudioObjectPropertySelector selector,
                       ChangedProperties& changed);

}  // namespace veyra::umbra
