/*
 * Expands catalogue.def three times: into the Group enum, into each group's object IDs, and into
 * one row per property. It then joins rows to objects by group to build the per-object lists that
 * catalogueOf returns. The join runs once, on the first call of catalogueOf, and allSelectors
 * walks objects 1 to 12 over that table. Qualifier supplies the argument a selector needs, and
 * releaseAnswer drops a reference the caller owns.
 */
#include "catalogue.hpp"

#include <algorithm>

namespace veyra::umbra_test {
namespace {

// The groups of catalogue.def, and the objects of each.
enum class Group {
// Only group names are wanted here, so property lines expand to nothing; each later expansion
// redefines both macros.
#define UMBRA_OBJECTS(group, ...) group,
#define UMBRA_PROPERTY(group, code, writable, ref)
#include "catalogue.def"
#undef UMBRA_OBJECTS
#undef UMBRA_PROPERTY
};

struct GroupObjects {
  Group group;
  std::vector<AudioObjectID> objects;
};
// A group's variadic object list becomes its vector; a group with no UMBRA_OBJECTS line gets no
// entry, so its properties reach no object.
const GroupObjects kGroups[] = {
#define UMBRA_OBJECTS(group, ...) {Group::group, {__VA_ARGS__}},
#define UMBRA_PROPERTY(group, code, writable, ref)
#include "catalogue.def"
#undef UMBRA_OBJECTS
#undef UMBRA_PROPERTY
};

enum class Writable { Settable, ReadOnly };

struct Row {
  Group group;
  CatalogueEntry entry;
};
// The writable token is compared rather than stored, so any token other than Settable or ReadOnly
// fails to compile as Writable::writable.
const Row kRows[] = {
#define UMBRA_OBJECTS(group, ...)
#define UMBRA_PROPERTY(group, code, writable, ref) \
  {Group::group, {fourcc(code), Writable::writable == Writable::Settable, Ref::ref}},
#include "catalogue.def"
#undef UMBRA_OBJECTS
#undef UMBRA_PROPERTY
};

// all is sized kLastObject + 1 so IDs index it directly; slot 0 stays empty.
constexpr AudioObjectID kLastObject = 12;

std::vector<std::vector<CatalogueEntry>> byObject() {
  std::vector<std::vector<CatalogueEntry>> all(kLastObject + 1);
  // Rows form the outer loop, so each object's list keeps catalogue.def's order; at() throws
  // std::out_of_range for an object above kLastObject.
  for (const Row& row : kRows)
    for (const GroupObjects& g : kGroups)
      if (g.group == row.group)
        for (AudioObjectID object : g.objects) all.at(object).push_back(row.entry);
  return all;
}

}  // namespace

const std::vector<CatalogueEntry>& catalogueOf(AudioObjectID object) {
  static const std::vector<std::vector<CatalogueEntry>> all = byObject();
  static const std::vector<CatalogueEntry> nothing;
  // ID 0 gets the empty slot 0, and IDs above 12 get the shared empty list.
  return object < all.size() ? all[object] : nothing;
}

std::vector<UInt32> allSelectors() {
  std::vector<UInt32> all;
  // A selector held by several objects is kept once, at its first position.
  for (AudioObjectID object = 1; object <= 12; ++object)
    for (const auto& e : catalogueOf(object))
      if (std::find(all.begin(), all.end(), e.selector) == all.end()) all.push_back(e.selector);
  return all;
}

Qualifier::Qualifier(const Build& build, UInt32 selector) {
  // For these two selectors the qualifier is a CFString made from the build's device UID; other
  // selectors leave size_ 0, so data() returns null.
  if (selector == fourcc("uidb") || selector == fourcc("uidd")) {
    value_.uid = CFStringCreateWithCString(nullptr, build.deviceUID, kCFStringEncodingUTF8);
    size_ = sizeof(CFStringRef);
  } else if (selector == fourcc("scin")) {
    value_.item = 1;
    size_ = sizeof(UInt32);
  }
}

Qualifier::~Qualifier() {
  // Only the string branch sets size_ to sizeof(CFStringRef), so the size tells which union member
  // is live.
  if (size_ == sizeof(CFStringRef)) CFRelease(value_.uid);
}

void releaseAnswer(const CatalogueEntry& entry, const Answer& answer) {
  // A failed answer is skipped because the driver need not have written a reference; None and
  // Constant entries are never released.
  if (answer.status != 0) return;
  if (entry.ref != Ref::Made && entry.ref != Ref::Retained) return;
  const CFTypeRef ref = answer.as<CFTypeRef>();
  // The reference is read from the start of the buffer; a null one is skipped because CFRelease
  // must not get null.
  if (ref != nullptr) CFRelease(ref);
}

}  // namespace veyra::umbra_test
