/*
 * Runs a series of checks against a loaded audio driver through the Server and its Host, and
 * collects faults and warnings into a ValidationReport. validate reads the published objects once
 * and derives the devices from them. It then calls each check in a fixed order; each check calls
 * the driver's entry points directly or through Server helpers and reports through one shared
 * Checker that drops repeated findings. The Checker also carries state between checks: properties
 * found to hand out objects without a reference are marked so that later checks skip them, and
 * refused notices are gathered each time records are cleared. An optional Watchdog ends the
 * process when a single check runs too long, and printReport lays the findings out per check.
 */
#include "validate.hpp"

#include <standin/control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "four_cc.hpp"
#include "properties.hpp"
#include "server.hpp"

namespace veyra::halhost {
namespace {

// Check names: each finding carries one, validate lists them in report order, and printReport
// matches findings to them by text.
constexpr const char* kTree = "object tree";
constexpr const char* kSizes = "announced sizes";
constexpr const char* kHanded = "handed objects";
constexpr const char* kQualifier = "class qualifier";
constexpr const char* kStringWrites = "string writes";
constexpr const char* kClients = "IO per client";
constexpr const char* kChanges = "configuration changes";
constexpr const char* kNotices = "notices";
constexpr const char* kUIDs = "device UIDs";
constexpr const char* kIOWaits = "IO never waits";

// How long a read-back from inside a notice, or an IO call while the driver
// holds its state, may take before the driver is taken to wait for a lock.
// Far above what either takes when nothing waits; short enough that the
// one stall a faulty driver shows costs little.
constexpr auto kWaitLimit = std::chrono::milliseconds(2000);

// A check that does not come back has most likely deadlocked the driver
// (for instance a change performed at once, on the thread that asked while
// holding a lock the change needs). The report says so and the process
// ends: nothing else can be trusted after that.
class Watchdog {
 public:
  // thread_ is declared last, so every other member is initialized before watch() starts on it;
  // until begin() names a check, the watcher only polls.
  Watchdog(std::ostream& out, std::chrono::seconds limit) : out_(out), limit_(limit), thread_([this] { watch(); }) {}
  // Setting done_ under the lock and then waking the watcher lets it leave its loop within one
  // wait, so the join returns promptly.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Restarts the clock for each named check, so the limit applies per check and not to the whole
  // run: with 20 s, a check begun at t=5 s is reported only after t=25 s.
  void begin(const char* check) {
    std::lock_guard lock(mutex_);
    check_ = check;
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }

 private:
  // Polls every 100 ms and holds the lock except while waiting; a passed deadline is acted on only
  // after begin() has named a check.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (!done_ && check_ != nullptr && std::chrono::steady_clock::now() > deadline_) {
        out_ << "  FAULT  " << check_ << ": the driver did not return within " << limit_.count()
             << " s (a deadlock, or IO that never stops)\n"
             << "result: stopped at the first fault that hangs\n"
             << std::flush;
        // std::_Exit ends the process without running destructors or atexit handlers, so a stuck
        // driver thread cannot hold up the exit; the stream is flushed just before because nothing
        // else will flush it.
        std::_Exit(3);
      }
    }
  }

  std::ostream& out_;
  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const char* check_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  bool done_ = false;
  std::thread thread_;
};

// Shared by every check: gives access to the server, writes findings into the report, and carries
// state from earlier checks to later ones.
class Checker {
 public:
  Checker(Server& server, ValidationReport& report) : server_(server), report_(report) {}

  void fault(const char* check, const std::string& text) { add(check, text, true); }
  void warn(const char* check, const std::string& text) { add(check, text, false); }

  Server& server() { return server_; }

  // Clears the host's records of notices and changes, keeping the refused
  // notices for the notices check.
  void clearRecords() {
    // The refused notices are copied before the host's records are cleared, so refusedNotices()
    // returns every one from the whole run, not only the latest batch.
    const auto refused = server_.host().refusedNotices();
    refused_.insert(refused_.end(), refused.begin(), refused.end());
    server_.host().clearRecords();
  }
  std::vector<Notice> refusedNotices() {
    // Clears once more so that notices refused since the last clear are included too.
    clearRecords();
    return refused_;
  }

  // Properties that hand out objects without a reference for the reader:
  // releasing what they give frees what the driver holds, so later checks
  // leave them alone instead of crashing on them.
  void markUnowned(AudioObjectID object, UInt32 selector) { unowned_.insert({object, selector}); }
  bool unowned(AudioObjectID object, UInt32 selector) const { return unowned_.count({object, selector}) > 0; }

 private:
  void add(const char* check, const std::string& text, bool isFault) {
    // A finding whose check and text match an earlier one is dropped, so a check that loops over
    // scopes or repeats a read reports each distinct problem once.
    if (!seen_.insert(std::string(check) + "\n" + text).second) return;
    report_.findings.push_back({check, text, isFault});
  }

  Server& server_;
  ValidationReport& report_;
  std::set<std::string> seen_;
  std::vector<Notice> refused_;
  std::set<std::pair<AudioObjectID, UInt32>> unowned_;
};

// Joins IDs with commas, so {3, 7} gives "3, 7"; an empty list reads "nothing" so that messages
// stay readable.
std::string idList(const std::vector<AudioObjectID>& ids) {
  if (ids.empty()) return "nothing";
  std::string text;
  for (AudioObjectID id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

// Truncates toward zero for display: 44100.7 prints as "44100 Hz".
std::string hz(Float64 rate) { return std::to_string(static_cast<long long>(rate)) + " Hz"; }

// A list property as delivered into exactly the room announced for it.
struct List {
  OSStatus status = 0;
  UInt32 announced = 0;
  // Kept apart from announced so that callers can compare what was delivered with what was
  // promised.
  UInt32 delivered = 0;
  std::vector<AudioObjectID> ids;
};

// Asks for the size first, then reads into exactly that room, and converts only whole
// AudioObjectIDs from the bytes actually used.
List readList(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
              const void* qualifier = nullptr, UInt32 qualifierSize = 0) {
  List list;
  list.status = server.dataSize(object, addr, list.announced, qualifier, qualifierSize);
  if (list.status != 0) return list;
  // At least one byte, so data() points at storage even when the announced size is zero.
  std::vector<UInt8> bytes(std::max<UInt32>(list.announced, 1));
  list.status = server.calls().GetPropertyData(server.driver(), object, 0, &addr, qualifierSize, qualifier,
                                               list.announced, &list.delivered, bytes.data());
  if (list.status != 0) return list;
  // Clamping to announced keeps the copy inside the buffer even if the driver claims it delivered
  // more; a partial trailing ID is dropped, so 10 bytes give 2 IDs.
  const UInt32 used = std::min(list.delivered, list.announced);
  list.ids.resize(used / sizeof(AudioObjectID));
  if (!list.ids.empty()) std::memcpy(list.ids.data(), bytes.data(), list.ids.size() * sizeof(AudioObjectID));
  return list;
}

// True only when the read succeeds and delivers exactly four bytes; value is set to 0 first, so a
// failed read never leaves an old value behind.
bool readU32(const Server& server, AudioObjectID object, UInt32 selector, UInt32& value) {
  const auto addr = address(selector);
  UInt32 delivered = 0;
  value = 0;
  return server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof value, &delivered,
                                        &value) == 0 &&
         delivered == sizeof value;
}

// The class and every class it derives from, up to the base of all objects.
std::set<UInt32> classChain(const Server& server, AudioObjectID object) {
  // Maps each control class to its parent class; a class that is not a key ends the walk.
  static const std::map<UInt32, UInt32> kBase = {
      {kAudioVolumeControlClassID, kAudioLevelControlClassID},
      {kAudioLevelControlClassID, kAudioControlClassID},
      {kAudioMuteControlClassID, kAudioBooleanControlClassID},
      {kAudioBooleanControlClassID, kAudioControlClassID},
      {kAudioClockSourceControlClassID, kAudioSelectorControlClassID},
      {kAudioSelectorControlClassID, kAudioControlClassID},
      {kAudioStereoPanControlClassID, kAudioControlClassID},
      {kAudioControlClassID, kAudioObjectClassID},
  };
  std::set<UInt32> chain{kAudioObjectClassID};
  UInt32 classID = 0;
  if (readU32(server, object, kAudioObjectPropertyClass, classID)) chain.insert(classID);
  UInt32 base = 0;
  if (readU32(server, object, kAudioObjectPropertyBaseClass, base)) chain.insert(base);
  // Walks up from both the class and the base class, since either may be a key of the map.
  // Example: a volume control whose base class is the level control yields object, volume, level
  // and control.
  for (UInt32 at : {classID, base}) {
    for (auto it = kBase.find(at); it != kBase.end(); it = kBase.find(it->second)) chain.insert(it->second);
  }
  return chain;
}

// Falls back to "object" when the class cannot be read or has no readable name, giving "device 2"
// or "object 9".
std::string objectName(const Server& server, AudioObjectID object) {
  UInt32 classID = 0;
  std::string kind = readU32(server, object, kAudioObjectPropertyClass, classID) ? className(classID) : "";
  return (kind.empty() ? "object" : kind) + " " + std::to_string(object);
}

// For each published object, checks that its class is readable, that its owner is published and
// lists it back, and that each object it lists as owned names it as owner.
void checkTree(Checker& c, const std::set<AudioObjectID>& published) {
  const Server& server = c.server();
  const auto ownedOf = [&](AudioObjectID object) {
    return readList(server, object, address(kAudioObjectPropertyOwnedObjects));
  };
  for (AudioObjectID object : published) {
    const std::string name = objectName(server, object);
    UInt32 classID = 0;
    if (!readU32(server, object, kAudioObjectPropertyClass, classID)) {
      c.fault(kTree, "object " + std::to_string(object) + " is listed, but its class cannot be read");
      continue;
    }
    // The plug-in object is the root of the tree and is not checked for an owner.
    if (object != kAudioObjectPlugInObject) {
      UInt32 owner = 0;
      if (!readU32(server, object, kAudioObjectPropertyOwner, owner)) {
        c.fault(kTree, name + ": its owner cannot be read");
      } else if (!published.count(owner)) {
        c.fault(kTree,
                name + " names object " + std::to_string(owner) + " as its owner, which the driver does not publish");
      } else {
        const List owners = ownedOf(owner);
        // Only a warning, and given only when the owner's list can be read at all.
        if (owners.status == 0 && std::find(owners.ids.begin(), owners.ids.end(), object) == owners.ids.end())
          c.warn(kTree, name + " names " + objectName(server, owner) +
                            " as its owner, but that object does not list it among its owned objects");
      }
    }
    const List owned = ownedOf(object);
    std::map<UInt32, std::vector<AudioObjectID>> elsewhere;  // owner -> objects listed here that name it
    for (AudioObjectID child : owned.ids) {
      UInt32 owner = 0;
      if (readU32(server, child, kAudioObjectPropertyOwner, owner) && owner != object)
        elsewhere[owner].push_back(child);
    }
    // One warning per foreign owner, listing every child that names it, rather than one warning
    // per child.
    for (const auto& [owner, children] : elsewhere)
      c.warn(kTree, name + " lists " + idList(children) + " among its owned objects, but " +
                        (children.size() == 1 ? "it names " : "they name ") + std::to_string(owner) +
                        " as owner (one object, one owner)");
  }
}

// What the server reads a property as: the size of one value, or of one
// entry of a list; nothing where the size is not one of those.
struct Shape {
  UInt32 size = 0;
  bool list = false;
};
// Four bytes for 32-bit scalars and IDs, eight for a CF reference or a Float64, and struct sizes
// for range and format values; formats whose size depends on content or that need a qualifier give
// nothing, so the shape checks skip them.
std::optional<Shape> shapeOf(Format f) {
  switch (f) {
    case Format::Number:
    case Format::Flag:
    case Format::Code:
    case Format::Object:
    case Format::Float32:
    case Format::Decibels:
      return Shape{4, false};
    case Format::String:
    case Format::URL:
    case Format::SampleRate:
      return Shape{8, false};
    case Format::DecibelRange:
      return Shape{sizeof(AudioValueRange), false};
    case Format::StreamFormat:
      return Shape{sizeof(AudioStreamBasicDescription), false};
    case Format::ObjectList:
    case Format::Numbers:
      return Shape{4, true};
    case Format::Ranges:
      return Shape{sizeof(AudioValueRange), true};
    case Format::StreamFormats:
      return Shape{sizeof(AudioStreamRangedDescription), true};
    default:
      return std::nullopt;
  }
}

// Asked with a little less room than it announced, a property either
// refuses or delivers what fits; whatever it writes past the room lands in
// the server's memory. Returns the bytes written past the room (0: none).
UInt32 writtenPastRoom(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
                       const PropertyInfo& p, UInt32 room) {
  // Guard bytes fill the room and 64 bytes beyond it; any byte past the room that no longer holds
  // the guard value was written by the driver.
  constexpr UInt8 kGuard = 0xA5;
  constexpr UInt32 kSlack = 64;
  std::vector<UInt8> bytes(room + kSlack, kGuard);
  UInt32 delivered = 0;
  const OSStatus status =
      server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, room, &delivered, bytes.data());
  UInt32 past = 0;
  // past ends up as the distance to the farthest changed byte: with a room of 12, a change at
  // index 15 gives 4.
  for (UInt32 at = room; at < bytes.size(); ++at)
    if (bytes[at] != kGuard) past = at - room + 1;
  // A delivered count above the room counts too, even when the bytes written past it happen to
  // equal the guard.
  if (status == 0 && delivered > room) past = std::max(past, delivered - room);
  // A reference handed out within the room is the server's to release.
  if (status == 0 && past == 0 && (p.format == Format::String || p.format == Format::URL) &&
      delivered >= sizeof(CFTypeRef)) {
    CFTypeRef ref = nullptr;
    std::memcpy(&ref, bytes.data(), sizeof ref);
    if (ref != nullptr) CFRelease(ref);
  }
  return past;
}

// Singular only for exactly one: "1 byte", "0 bytes", "8 bytes".
std::string bytesText(UInt32 n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Each read of an object-valued property must hand the reader one reference
// of its own: the server releases every object it reads. `first` is a
// reference from a read not yet released; returns true when the caller may
// release it (false: it was never the caller's).
bool checkReferences(Checker& c, const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
                     CFTypeRef first) {
  // The retain count of first before the second read is the baseline; a read that hands back the
  // same object should raise it by exactly one.
  const std::string what = describe(object, addr);
  const CFIndex before = CFGetRetainCount(first);
  CFTypeRef second = nullptr;
  UInt32 delivered = 0;
  // A failed or null second read cannot be judged, so the caller still releases first.
  if (server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof second, &delivered,
                                     &second) != 0 ||
      second == nullptr)
    return true;
  // Same object on both reads: a count of 2 before and 3 after is one reference for this reader,
  // which is released below.
  if (second == first) {
    const CFIndex after = CFGetRetainCount(first);
    // A constant survives any release, so it may be handed out as it is.
    if (after == before && standin_cf_is_constant(first) != 0) return true;
    // No new reference: the property is marked so that the leak and write checks leave it alone,
    // and returning false keeps the caller from releasing first, which would drop the driver's own
    // reference.
    if (after == before) {
      c.markUnowned(object, addr.mSelector);
      c.fault(kHanded, what +
                           " hands out an object without a reference for the reader: the server's release "
                           "takes the driver's own, and the object is freed while the driver still uses it");
      return false;
    }
    if (after > before + 1)
      c.fault(kHanded, what + " adds " + std::to_string(after - before) +
                           " references to the object it hands out; the server releases one, the rest leak on "
                           "every read");
    // Drops the reference this second read added; the caller drops the one first carries.
    CFRelease(second);
    return true;
  }
  // A different object on each read should hold exactly one reference, the reader's.
  const CFIndex count = CFGetRetainCount(second);
  if (count > 1)
    c.fault(kHanded, what + " hands out a new object holding " + std::to_string(count) +
                         " references; the server releases one, the rest leak on every read");
  // Releases as many times as counted, and at least once, so the test itself leaves nothing
  // behind: a count of 3 means three releases.
  for (CFIndex i = 0; i < std::max<CFIndex>(count, 1); ++i) CFRelease(second);
  return true;
}

// Formats whose reads need a qualifier (a UID, an item ID or a value converted in place); the
// unqualified sweeps skip them.
bool needsQualifier(Format f) {
  return f == Format::TranslateUID || f == Format::ItemName || f == Format::ScalarToDecibels ||
         f == Format::DecibelsToScalar;
}

// Reads every known unqualified property of every published object in all three scopes. It
// compares the announced size with what is delivered, with the format's shape, and with a read
// given one step less room; object-valued results then go on to the reference checks.
void checkSizesAndObjects(Checker& c, const std::set<AudioObjectID>& published) {
  const Server& server = c.server();
  for (AudioObjectID object : published) {
    for (UInt32 scope : {kScopeGlobal, kScopeInput, kScopeOutput}) {
      for (const PropertyInfo& p : propertyCatalogue()) {
        if (needsQualifier(p.format)) continue;
        const auto addr = address(p.selector, scope);
        if (!server.has(object, addr)) continue;
        const std::string what = describe(object, addr);
        UInt32 announced = 0;
        OSStatus status = server.dataSize(object, addr, announced);
        // A yes from HasProperty with a failing size call is only a warning, and nothing further
        // is read for that property.
        if (status != 0) {
          c.warn(kSizes, what + ": HasProperty says yes, GetPropertyDataSize answers " + statusText(status));
          continue;
        }
        std::vector<UInt8> bytes(std::max<UInt32>(announced, 1));
        UInt32 delivered = 0;
        status = server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, announced, &delivered,
                                                bytes.data());
        if (status != 0) {
          c.warn(kSizes, what + ": GetPropertyData answers " + statusText(status) + " with the " +
                             std::to_string(announced) + " bytes GetPropertyDataSize announced");
          continue;
        }
        // The server reads the announced size, so any difference is a fault even though the read
        // itself succeeded.
        if (delivered != announced)
          c.fault(kSizes, what + ": GetPropertyDataSize announces " + std::to_string(announced) +
                              " bytes, GetPropertyData delivers " + std::to_string(delivered) +
                              " (the server reads the announced size)");
        const auto shape = shapeOf(p.format);
        // A single value must announce exactly its size, such as 8 for a sample rate; a list must
        // announce a whole number of entries, such as 12 for three object IDs and not 10.
        if (shape && !shape->list && announced != shape->size)
          c.fault(kSizes, what + ": GetPropertyDataSize announces " + bytesText(announced) + "; the server reads " +
                              p.name + " as a value of " + bytesText(shape->size));
        if (shape && shape->list && announced % shape->size != 0)
          c.fault(kSizes, what + ": GetPropertyDataSize announces " + bytesText(announced) +
                              ", not a whole number of entries of " + bytesText(shape->size));
        // The room is one byte short for a value and one entry short for a list: a 12-byte object
        // list is asked with 8 bytes and an 8-byte sample rate with 7. A size of zero is not
        // tried.
        const UInt32 step = shape && shape->list ? shape->size : 1;
        if (announced >= step) {
          const UInt32 room = announced - step;
          if (const UInt32 past = writtenPastRoom(server, object, addr, p, room))
            c.fault(kSizes, what + ": given " + bytesText(room) + " of room, GetPropertyData writes " +
                                bytesText(past) + " past it, into the server's memory (a list delivers what " +
                                "fits, a value refuses a buffer too small for it)");
        }
        // Only a delivery of exactly one CF reference is examined for ownership; failed reads were
        // already skipped above.
        if ((p.format == Format::String || p.format == Format::URL) && delivered == sizeof(CFTypeRef)) {
          CFTypeRef ref = nullptr;
          std::memcpy(&ref, bytes.data(), sizeof ref);
          if (ref == nullptr) {
            c.fault(kHanded, what +
                                 " hands out NULL; the server releases every object it reads, and "
                                 "CFRelease(NULL) crashes it");
            continue;
          }
          // Only String properties are type-checked; the type of a URL is not examined.
          if (p.format == Format::String && CFGetTypeID(ref) != CFStringGetTypeID())
            c.fault(kHanded, what + " hands out an object that is not a string");
          // Released as the server does, whatever the property; unless it
          // was never ours.
          if (checkReferences(c, server, object, addr, ref)) CFRelease(ref);
        }
      }
    }
  }
}

// Reading and releasing every object-valued property many times, as the
// server does over a session, leaves no object behind.
void checkLeaks(Checker& c, const std::set<AudioObjectID>& published) {
  Server& server = c.server();
  // A leak is reported only when the count grows by at least one object per round: 20 extra live
  // objects after 20 reads is a fault, 19 is not.
  constexpr int kRounds = 20;
  server.settle();
  for (AudioObjectID object : published) {
    for (const PropertyInfo& p : propertyCatalogue()) {
      if (p.format != Format::String && p.format != Format::URL) continue;
      const auto addr = address(p.selector);
      // Properties marked unowned by the sizes check are skipped, so this check depends on running
      // after that one.
      if (!server.has(object, addr) || c.unowned(object, p.selector)) continue;
      // Counts live CF objects across the whole process, before and after the rounds.
      const long before = standin_cf_live_objects();
      for (int i = 0; i < kRounds; ++i) {
        CFTypeRef ref = nullptr;
        UInt32 delivered = 0;
        // Stops at the first failing or null read; with fewer rounds done, the count cannot reach
        // the threshold.
        if (server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof ref, &delivered,
                                           &ref) != 0 ||
            ref == nullptr)
          break;
        CFRelease(ref);
      }
      const long after = standin_cf_live_objects();
      if (after >= before + kRounds)
        c.fault(kHanded, describe(object, addr) + ": " + std::to_string(after - before) + " objects are left after " +
                             std::to_string(kRounds) + " reads, each released as the server releases it: it leaks");
    }
  }
}

// No two devices share a UID, and each UID translates back to its device:
// the server and every application find a device by its UID (a saved
// choice of device is a UID).
void checkUIDs(Checker& c, const std::vector<AudioObjectID>& devices) {
  const Server& server = c.server();
  std::map<std::string, AudioObjectID> seen;
  for (AudioObjectID device : devices) {
    std::string uid;
    try {
      // server.string throws when the UID cannot be read; that becomes a fault for this device,
      // and the other devices are still checked.
      uid = server.string(device, kAudioDevicePropertyDeviceUID);
    } catch (const std::exception& e) {
      c.fault(kUIDs, "device " + std::to_string(device) + ": " + e.what());
      continue;
    }
    // The first device holding a UID stays in seen, so a later duplicate names both devices; the
    // duplicate is not translated.
    if (auto [at, fresh] = seen.emplace(uid, device); !fresh) {
      c.fault(kUIDs, "devices " + std::to_string(at->second) + " and " + std::to_string(device) +
                         " both have the UID \"" + uid + "\": the server tells devices apart by their UIDs");
      continue;
    }
    const auto addr = address(kAudioPlugInPropertyTranslateUIDToDevice);
    // Translation is checked only when the plug-in object offers it.
    if (!server.has(kAudioObjectPlugInObject, addr)) continue;
    CFStringRef text = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 delivered = 0;
    // The UID goes in as a CFString qualifier of pointer size; the string created for it is
    // released right after the call.
    const OSStatus status = server.calls().GetPropertyData(server.driver(), kAudioObjectPlugInObject, 0, &addr,
                                                           sizeof text, &text, sizeof found, &delivered, &found);
    CFRelease(text);
    // A refusal and a translation to any other object are both faults.
    if (status != 0 || found != device)
      c.fault(kUIDs, "the UID \"" + uid + "\" of device " + std::to_string(device) + " translates to " +
                         (status != 0 ? statusText(status) : "object " + std::to_string(found)));
  }
}

// For each object with an owned-objects list, reads the list again filtered by each class that any
// child is or derives from, plus the plug-in class. Each filtered list is compared with the
// children whose class chain contains that class.
void checkQualifier(Checker& c, const std::set<AudioObjectID>& published) {
  const Server& server = c.server();
  const auto addr = address(kAudioObjectPropertyOwnedObjects);
  for (AudioObjectID object : published) {
    if (!server.has(object, addr)) continue;
    const List all = readList(server, object, addr);
    if (all.status != 0 || all.ids.empty()) continue;
    std::map<AudioObjectID, std::set<UInt32>> chains;
    std::set<UInt32> classes{kAudioPlugInClassID};  // a class nothing owned is: the filtered list is empty
    for (AudioObjectID child : all.ids) {
      chains[child] = classChain(server, child);
      classes.insert(chains[child].begin(), chains[child].end());
    }
    // A list that ignores the qualifier gives everything for every class:
    // one line says so, with the first class as the example.
    std::vector<std::string> mismatches;
    // Stays true only while every class that mismatched returned the full, unfiltered list.
    bool ignored = true;
    for (UInt32 classID : classes) {
      std::vector<AudioObjectID> expected;
      for (AudioObjectID child : all.ids)
        if (chains[child].count(classID)) expected.push_back(child);
      const List filtered = readList(server, object, addr, &classID, sizeof classID);
      const std::string what =
          "owned objects of " + objectName(server, object) + " with the class qualifier " + fourccText(classID);
      if (filtered.status != 0) {
        c.fault(kQualifier, what + ": refused with " + statusText(filtered.status));
        continue;
      }
      if (filtered.delivered != filtered.announced)
        c.fault(kSizes, what + ": GetPropertyDataSize announces " + std::to_string(filtered.announced) +
                            " bytes, GetPropertyData delivers " + std::to_string(filtered.delivered));
      // A class that matches leaves ignored untouched.
      if (filtered.ids == expected) continue;
      if (filtered.ids != all.ids) ignored = false;
      mismatches.push_back(what + " gave " + idList(filtered.ids) + "; the objects of that class or a subclass are " +
                           idList(expected));
    }
    // Example: children 2 (a device) and 3 (a box); asked by the device class, the box class and
    // the plug-in class, the list gives 2, 3 each time. That is three mismatches, each the whole
    // list, so they become one fault instead of three. A single mismatch is always reported on its
    // own.
    if (mismatches.size() > 1 && ignored) {
      c.fault(kQualifier, "owned objects of " + objectName(server, object) + " ignore the class qualifier (" +
                              std::to_string(mismatches.size()) + " classes give the whole list), e.g. " +
                              mismatches.front().substr(mismatches.front().find("with the class qualifier") + 9));
      continue;
    }
    for (const std::string& m : mismatches) c.fault(kQualifier, m);
  }
}

// For every settable string property, tries to write NULL and then a CFNumber. Each write the
// driver accepts is a fault, and the original value is written back after it.
void checkStringWrites(Checker& c, const std::set<AudioObjectID>& published) {
  Server& server = c.server();
  for (AudioObjectID object : published) {
    for (const PropertyInfo& p : propertyCatalogue()) {
      if (p.format != Format::String) continue;
      const auto addr = address(p.selector);
      bool settable = false;
      if (!server.has(object, addr) || server.isSettable(object, addr, settable) != 0 || !settable) continue;
      // A reference this check received from the read, released at the end.
      CFTypeRef original = nullptr;
      UInt32 delivered = 0;
      if (server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof original, &delivered,
                                         &original) != 0 ||
          original == nullptr)
        continue;
      SInt32 one = 1;
      CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
      const struct {
        CFTypeRef value;
        const char* text;
      } wrong[] = {{nullptr, "NULL"}, {number, "a number"}};
      for (const auto& w : wrong) {
        // A refused write is the expected answer and is passed over.
        if (server.setData(object, addr, &w.value, sizeof w.value) != 0) continue;
        c.fault(kStringWrites, describe(object, addr) + " accepts " + w.text +
                                   " as its new value; it is handed back on the next read, and the server "
                                   "releases what it reads (and shows it as text)");
        server.setData(object, addr, &original, sizeof original);
        server.settle();
      }
      CFRelease(number);
      CFRelease(original);
    }
  }
}

// Client info for the IO checks; each check uses its own client IDs (101 and 102, 201, 301), all
// under this process's ID.
AudioServerPlugInClientInfo client(UInt32 id) {
  AudioServerPlugInClientInfo info{};
  info.mClientID = id;
  info.mProcessID = getpid();
  info.mIsNativeEndian = true;
  info.mBundleID = CFSTR("org.veyra.hal-host.validate");
  return info;
}

// Devices are the published objects whose class reads as the device class, taken in ascending ID
// order from the set.
std::vector<AudioObjectID> devicesOf(const Server& server, const std::set<AudioObjectID>& published) {
  std::vector<AudioObjectID> devices;
  for (AudioObjectID object : published) {
    UInt32 classID = 0;
    if (readU32(server, object, kAudioObjectPropertyClass, classID) && classID == kAudioDeviceClassID)
      devices.push_back(object);
  }
  return devices;
}

// False when the property cannot be read, so an unreadable device counts as stopped.
bool running(const Server& server, AudioObjectID device) {
  UInt32 value = 0;
  return readU32(server, device, kAudioDevicePropertyDeviceIsRunning, value) && value != 0;
}

// Adds clients 101 and 102 to each device and checks that IO runs while any started client has not
// stopped. A StopIO from 103, which never started, must be refused and must not stop the IO; 101
// stopping must leave it running; 102 stopping must end it.
void checkClients(Checker& c, const std::vector<AudioObjectID>& devices) {
  const Server& server = c.server();
  const auto& calls = server.calls();
  const auto driver = server.driver();
  const AudioServerPlugInClientInfo first = client(101), second = client(102);
  constexpr UInt32 kStray = 103;
  for (AudioObjectID device : devices) {
    const std::string name = "device " + std::to_string(device);
    OSStatus status = calls.AddDeviceClient(driver, device, &first);
    // The second client is added only if adding the first succeeded.
    if (status == 0) status = calls.AddDeviceClient(driver, device, &second);
    if (status != 0) {
      c.fault(kClients, name + ": AddDeviceClient answers " + statusText(status));
      continue;
    }
    // Before any StartIO, a stop from a stray client must be refused.
    if (calls.StopIO(driver, device, kStray) == 0)
      c.fault(kClients, name + " accepts a StopIO from client 103 before any IO started");
    status = calls.StartIO(driver, device, first.mClientID);
    if (status == 0) status = calls.StartIO(driver, device, second.mClientID);
    if (status != 0) {
      c.fault(kClients, name + ": StartIO answers " + statusText(status));
    } else {
      if (calls.StopIO(driver, device, kStray) == 0)
        c.fault(kClients, name + " accepts a StopIO from client 103, which never started its IO");
      if (!running(server, device))
        c.fault(kClients, name +
                              ": a StopIO from client 103, which never started, stopped the IO that clients 101 "
                              "and 102 run");
      calls.StopIO(driver, device, first.mClientID);
      if (!running(server, device))
        c.fault(kClients, name + ": client 101's StopIO ended the IO that client 102 still runs");
      calls.StopIO(driver, device, second.mClientID);
      if (running(server, device))
        c.fault(kClients, name + " still runs its IO after every client that started it has stopped");
    }
    // Whatever the counts became, leave the device stopped.
    for (int i = 0; i < 4 && running(server, device); ++i) calls.StopIO(driver, device, first.mClientID);
    // Clients are removed in the reverse order of adding.
    calls.RemoveDeviceClient(driver, device, &second);
    calls.RemoveDeviceClient(driver, device, &first);
  }
}

// A rate the device offers other than `current`, or none.
std::optional<Float64> otherOfferedRate(const Server& server, AudioObjectID device, Float64 current) {
  // Each range contributes its minimum, and the first minimum that differs from current is chosen:
  // ranges 44100–44100 and 48000–48000 with current 44100 give 48000.
  std::vector<UInt8> bytes;
  if (server.data(device, address(kAudioDevicePropertyAvailableNominalSampleRates), bytes) != 0) return std::nullopt;
  for (size_t at = 0; at + sizeof(AudioValueRange) <= bytes.size(); at += sizeof(AudioValueRange)) {
    AudioValueRange range{};
    std::memcpy(&range, bytes.data() + at, sizeof range);
    if (range.mMinimum != current) return range.mMinimum;
  }
  return std::nullopt;
}

// A rate that cannot be read is recorded as 0, so every device has an entry and the later .at()
// calls find it.
std::map<AudioObjectID, Float64> ratesOf(const Server& server, const std::vector<AudioObjectID>& devices) {
  std::map<AudioObjectID, Float64> rates;
  for (AudioObjectID device : devices) {
    try {
      rates[device] = server.f64(device, kAudioDevicePropertyNominalSampleRate);
    } catch (const std::exception&) {
      rates[device] = 0;
    }
  }
  return rates;
}

// Starts IO on every device that accepts client 201, so rate changes happen while IO runs. In each
// perform mode it then writes each device another offered rate, and any other device whose rate
// moved must be named by a performed configuration change. Afterwards, one aborted change must
// move no rate at all.
void checkChanges(Checker& c, const std::vector<AudioObjectID>& devices) {
  Server& server = c.server();
  Host& host = server.host();
  const auto& calls = server.calls();
  const AudioServerPlugInClientInfo io = client(201);
  std::vector<AudioObjectID> started;
  for (AudioObjectID device : devices) {
    // Devices that refuse the client or StartIO are still written; only the started devices are
    // stopped at the end.
    if (calls.AddDeviceClient(server.driver(), device, &io) != 0) continue;
    if (calls.StartIO(server.driver(), device, io.mClientID) == 0) started.push_back(device);
  }
  // A refused write is only a warning; settle() runs after every write, accepted or not.
  const auto write = [&](AudioObjectID device, Float64 rate) {
    try {
      server.setValue<Float64>(device, kAudioDevicePropertyNominalSampleRate, rate);
    } catch (const DriverError& e) {
      c.warn(kChanges, std::string("writing ") + hz(rate) + ", which it offers, to device " + std::to_string(device) +
                           ": " + e.what());
    }
    server.settle();
  };

  for (const auto mode : {Host::PerformMode::OwnThread, Host::PerformMode::Synchronous}) {
    const std::string how = mode == Host::PerformMode::OwnThread ? " (changes performed on the server's thread)"
                                                                 : " (changes performed at once)";
    host.setPerformMode(mode);
    for (AudioObjectID device : devices) {
      // The rates of every device are read before each write, so the comparison after it has a
      // fresh baseline.
      const auto before = ratesOf(server, devices);
      const auto alternative = otherOfferedRate(server, device, before.at(device));
      if (!alternative) continue;
      // Cleared so that performedChanges() holds only the changes this write caused.
      c.clearRecords();
      write(device, *alternative);
      std::set<AudioObjectID> named;
      for (const PerformedChange& change : host.performedChanges()) {
        named.insert(change.device);
        if (change.status != 0)
          c.fault(kChanges, "the configuration change " + std::to_string(change.action) + " of device " +
                                std::to_string(change.device) + " failed when performed: " + statusText(change.status));
      }
      const auto after = ratesOf(server, devices);
      for (AudioObjectID other : devices) {
        // A device named by a change may move; a device whose rate is unchanged passes either way.
        if (after.at(other) == before.at(other) || named.count(other)) continue;
        c.fault(kChanges, "writing " + hz(*alternative) + " to device " + std::to_string(device) + " changed device " +
                              std::to_string(other) + "'s rate from " + hz(before.at(other)) + " to " +
                              hz(after.at(other)) + " while its IO ran, but no configuration change named device " +
                              std::to_string(other) + ": the server stops and restarts only the device a change names" +
                              how);
      }
      // Restores this device's original rate before the next device is tried.
      write(device, before.at(device));
    }
  }
  // Leaves the host in its own-thread mode for the checks that follow.
  host.setPerformMode(Host::PerformMode::OwnThread);

  // An aborted change must leave every device as it was.
  for (AudioObjectID device : devices) {
    const auto before = ratesOf(server, devices);
    const auto alternative = otherOfferedRate(server, device, before.at(device));
    if (!alternative) continue;
    c.clearRecords();
    // The host is told to abort upcoming changes while this write runs, and set back to 0 right
    // after so that later writes are performed normally.
    host.abortNextChanges(1000);
    write(device, *alternative);
    host.abortNextChanges(0);
    const auto after = ratesOf(server, devices);
    for (AudioObjectID changed : devices)
      if (after.at(changed) != before.at(changed))
        c.fault(kChanges, "an aborted configuration change still moved device " + std::to_string(changed) +
                              "'s rate from " + hz(before.at(changed)) + " to " + hz(after.at(changed)));
    // Writes the old rate back only if this device moved.
    if (after.at(device) != before.at(device)) write(device, before.at(device));
    break;  // one device shows it
  }

  for (AudioObjectID device : started) calls.StopIO(server.driver(), device, io.mClientID);
  for (AudioObjectID device : devices) calls.RemoveDeviceClient(server.driver(), device, &io);
}

// A value to write in place of `current` for a setting that takes effect
// at once, or nothing for a property this check does not write.
std::optional<std::vector<UInt8>> otherValue(const Server& server, AudioObjectID object, const PropertyInfo& p,
                                             const std::vector<UInt8>& current) {
  // Copies any trivially copyable value into a vector of its bytes.
  const auto bytesOf = [](auto value) {
    std::vector<UInt8> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  switch (p.selector) {
    // A rate is a configuration change (its own check); identify is
    // announced seconds later; the acquired state unlists the devices.
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioObjectPropertyIdentify:
    case kAudioBoxPropertyAcquired:
      return std::nullopt;
    default:
      break;
  }
  // Flags are flipped: 0 becomes 1 and any other value becomes 0.
  if (p.format == Format::Flag && current.size() == 4) {
    UInt32 v = 0;
    std::memcpy(&v, current.data(), 4);
    return bytesOf(UInt32{v == 0 ? 1u : 0u});
  }
  if (p.format == Format::Float32 && current.size() == 4) {
    Float32 v = 0;
    std::memcpy(&v, current.data(), 4);
    // Picks a value on the other side of 0.5, so the write always differs: a current 0.8 gives
    // 0.25 and a current 0.3 gives 0.75.
    return bytesOf(Float32{v > 0.5f ? 0.25f : 0.75f});
  }
  if (p.format == Format::Decibels && current.size() == 4) {
    Float32 v = 0;
    std::memcpy(&v, current.data(), 4);
    // The same around -20 dB: a current -25 gives -10 and a current -5 gives -30.
    return bytesOf(Float32{v < -20.0f ? -10.0f : -30.0f});
  }
  // A selector takes the first available item other than the current one; when there is no other
  // item, nothing is written.
  if (p.selector == kAudioSelectorControlPropertyCurrentItem && current.size() == 4) {
    UInt32 v = 0;
    std::memcpy(&v, current.data(), 4);
    std::vector<UInt8> items;
    if (server.data(object, address(kAudioSelectorControlPropertyAvailableItems), items) != 0) return std::nullopt;
    for (size_t at = 0; at + 4 <= items.size(); at += 4) {
      UInt32 item = 0;
      std::memcpy(&item, items.data() + at, 4);
      if (item != v) return bytesOf(item);
    }
  }
  return std::nullopt;
}

// Every setting written with a new value is announced on the object that
// was written: the server refreshes what it shows, and tells applications,
// only on a notice.
void checkAnnounced(Checker& c, const std::set<AudioObjectID>& published) {
  // For each settable property, writes a different value, lets the server settle, and requires a
  // notice for that selector that names the written object; the original value is written back
  // afterwards.
  Server& server = c.server();
  // Collects the objects named by any recorded notice that carries the selector, whatever its
  // scope or element.
  const auto announcedOn = [&](UInt32 selector) {
    std::set<AudioObjectID> objects;
    for (const Notice& n : server.host().notices())
      for (const auto& a : n.addresses)
        if (a.mSelector == selector) objects.insert(n.object);
    return objects;
  };
  const auto verdict = [&](AudioObjectID object, const AudioObjectPropertyAddress& addr, const std::string& how) {
    const auto objects = announcedOn(addr.mSelector);
    if (objects.count(object)) return;
    std::vector<AudioObjectID> others(objects.begin(), objects.end());
    c.fault(kNotices, "writing " + how + " to " + describe(object, addr) + " changed it, but " +
                          (others.empty() ? std::string("no notice announced it")
                                          : "the notice named object " + idList(others) + " instead") +
                          ": the server and every application keep the old value");
  };
  for (AudioObjectID object : published) {
    for (const PropertyInfo& p : propertyCatalogue()) {
      const auto addr = address(p.selector);
      bool settable = false;
      if (!server.has(object, addr) || server.isSettable(object, addr, settable) != 0 || !settable) continue;
      if (p.format == Format::String) {
        // Skips a string property already found to hand out objects without a reference.
        if (c.unowned(object, p.selector)) continue;
        CFTypeRef original = nullptr;
        UInt32 delivered = 0;
        if (server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof original, &delivered,
                                           &original) != 0 ||
            original == nullptr)
          continue;
        CFStringRef fresh = CFStringCreateWithCString(nullptr, "hal-host validate", kCFStringEncodingUTF8);
        // Cleared after the original is read, so that only the notices from this write are judged.
        c.clearRecords();
        const OSStatus status = server.setData(object, addr, &fresh, sizeof fresh);
        server.settle();
        if (status == 0) {
          verdict(object, addr, "a new string");
          // Stored, the new string is no constant: handing it out without
          // a reference now frees it under the driver.
          CFTypeRef stored = nullptr;
          if (server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof stored, &delivered,
                                             &stored) == 0 &&
              stored != nullptr && checkReferences(c, server, object, addr, stored))
            CFRelease(stored);
        }
        // The original is written back whether or not the new string was accepted.
        server.setData(object, addr, &original, sizeof original);
        server.settle();
        // Left alive when the driver handed it out without references: it
        // may hold none of its own any more.
        if (!c.unowned(object, p.selector)) CFRelease(fresh);
        CFRelease(original);
        continue;
      }
      std::vector<UInt8> current;
      // Other formats are judged only when the read-back differs from the earlier value, so a
      // write the driver accepted but did not apply is not treated as a change.
      if (server.data(object, addr, current) != 0) continue;
      const auto other = otherValue(server, object, p, current);
      if (!other) continue;
      c.clearRecords();
      const OSStatus status = server.setData(object, addr, other->data(), static_cast<UInt32>(other->size()));
      server.settle();
      std::vector<UInt8> now;
      if (status == 0 && server.data(object, addr, now) == 0 && now != current) verdict(object, addr, "a new value");
      server.setData(object, addr, current.data(), static_cast<UInt32>(current.size()));
      server.settle();
    }
  }
}

void checkNotices(Checker& c) {
  // Lets delayed notices arrive first, so that stalled notices from the whole run are counted.
  c.server().settleDelayed();
  // Stalled notices are those whose read-back, armed in validate with kWaitLimit, did not finish
  // in time.
  for (const Notice& notice : c.server().host().stalledNotices()) {
    std::string selectors;
    for (const auto& a : notice.addresses) selectors += (selectors.empty() ? "" : ", ") + fourccText(a.mSelector);
    c.fault(kNotices, "a change notice (" + selectors + ") for object " + std::to_string(notice.object) +
                          " came while the driver held a lock its property reads take: reading the property back " +
                          "from inside PropertiesChanged did not finish within " + std::to_string(kWaitLimit.count()) +
                          " ms (a server that reads a changed value at once deadlocks; send notices with no lock " +
                          "held)");
  }
  // Every refused notice since the run began, gathered at each clearRecords.
  for (const Notice& notice : c.refusedNotices()) {
    std::string selectors;
    for (const auto& a : notice.addresses) selectors += (selectors.empty() ? "" : ", ") + fourccText(a.mSelector);
    c.fault(kNotices, "a change notice (" + (selectors.empty() ? std::string("no addresses") : selectors) +
                          ") for object " + std::to_string(notice.object) +
                          ", which the driver does not publish: the server refuses it, and no listener hears it");
  }
}

// The real-time IO path never waits for a lock: the server's IO thread has
// a deadline each cycle. The driver may hold its state lock while it writes
// to storage; with such a write held open, one cycle's zero time stamp and
// operations must still come back.
void checkIOWaits(Checker& c, const std::set<AudioObjectID>& published, const std::vector<AudioObjectID>& devices) {
  // Needs a box with a settable acquired property, whose write makes the driver store; when
  // several qualify, the last one found is used.
  Server& server = c.server();
  Host& host = server.host();
  const auto& calls = server.calls();
  const auto driver = server.driver();
  const auto acquired = address(kAudioBoxPropertyAcquired);
  AudioObjectID box = kAudioObjectUnknown;
  for (AudioObjectID object : published) {
    bool settable = false;
    if (server.has(object, acquired) && server.isSettable(object, acquired, settable) == 0 && settable) box = object;
  }
  if (box == kAudioObjectUnknown || devices.empty()) return;  // nothing makes this driver store
  UInt32 wasAcquired = 0;
  // The current value is read so that the flip can be undone at the end.
  if (!readU32(server, box, kAudioBoxPropertyAcquired, wasAcquired)) return;
  // Only the first device is tested.
  const AudioObjectID device = devices.front();
  const AudioServerPlugInClientInfo io = client(301);
  if (calls.AddDeviceClient(driver, device, &io) != 0) return;
  if (calls.StartIO(driver, device, io.mClientID) != 0) {
    calls.RemoveDeviceClient(driver, device, &io);
    return;
  }
  AudioObjectID stream = kAudioObjectUnknown;
  // Two channels unless the first input stream's virtual format says otherwise, and never fewer
  // than one.
  UInt32 channels = 2;
  try {
    const auto inputs = server.objects(device, kAudioDevicePropertyStreams, kScopeInput);
    if (!inputs.empty()) {
      stream = inputs.front();
      const auto addr = address(kAudioStreamPropertyVirtualFormat);
      AudioStreamBasicDescription format{};
      UInt32 delivered = 0;
      if (calls.GetPropertyData(driver, stream, 0, &addr, 0, nullptr, sizeof format, &delivered, &format) == 0)
        channels = std::max<UInt32>(format.mChannelsPerFrame, 1);
    }
  } catch (const std::exception&) {
    // When the stream list cannot be read, the cycle asks only for the zero time stamp.
    stream = kAudioObjectUnknown;
  }

  // With storage writes held, the driver's store blocks, possibly while it holds its state lock;
  // the write runs on its own thread because it cannot return until the hold is lifted.
  host.holdStorageWrites(true);
  const UInt32 flipped = wasAcquired != 0 ? 0 : 1;
  std::thread writer([&] { server.setData(box, acquired, &flipped, sizeof flipped); });
  // Goes on only once the host sees the driver inside its store; otherwise nothing is held and no
  // cycle is run.
  if (host.waitStorageHeld(kWaitLimit)) {
    // One cycle, on a thread of its own so that a wait can be seen to last.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The promise is shared by pointer, so the thread keeps it alive even after this scope stops
    // waiting.
    std::thread cycle([&calls, driver, device, stream, channels, done] {
      Float64 sample = 0;
      UInt64 hostTime = 0, seed = 0;
      calls.GetZeroTimeStamp(driver, device, 0, &sample, &hostTime, &seed);
      if (stream != kAudioObjectUnknown) {
        constexpr UInt32 kFrames = 512;
        // One buffer of 512 interleaved Float32 frames: 1024 samples for two channels.
        std::vector<Float32> buffer(size_t{kFrames} * channels, 0.0f);
        AudioServerPlugInIOCycleInfo info{};
        info.mIOCycleCounter = 1;
        // Times are placed around the zero time stamp's sample: input at it, the current time 512
        // frames later, output 1024 frames later.
        info.mCurrentTime.mSampleTime = sample + kFrames;
        info.mInputTime.mSampleTime = sample;
        info.mOutputTime.mSampleTime = sample + 2 * kFrames;
        calls.BeginIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &info);
        calls.DoIOOperation(driver, device, stream, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &info,
                            buffer.data(), nullptr);
        calls.EndIOOperation(driver, device, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &info);
      }
      done->set_value();
    });
    // A cycle that takes longer than kWaitLimit is taken to be waiting for the lock the store
    // holds.
    if (finished.wait_for(kWaitLimit) != std::future_status::ready)
      c.fault(kIOWaits, "while the driver stores a setting (a write of " + describe(box, acquired) +
                            "), one IO cycle of device " + std::to_string(device) + " did not come back within " +
                            std::to_string(kWaitLimit.count()) +
                            " ms: the IO path waits for a lock the driver holds, and the server's real-time IO "
                            "thread misses its deadline");
    // Lifting the hold lets a cycle that is blocked on the lock finish, so the join can return.
    host.holdStorageWrites(false);
    cycle.join();
  }
  // Lifted again for the case where the store never started, so the writer can finish and be
  // joined.
  host.holdStorageWrites(false);
  writer.join();
  // Writes back the acquired value read earlier, then stops IO and removes client 301.
  server.setData(box, acquired, &wasAcquired, sizeof wasAcquired);
  server.settle();
  calls.StopIO(driver, device, io.mClientID);
  calls.RemoveDeviceClient(driver, device, &io);
}

}  // namespace

// Counts the findings marked as faults; every other finding is a warning.
unsigned ValidationReport::faults() const {
  return static_cast<unsigned>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.fault; }));
}

// Runs every check in a fixed order on the given server. The order matters: the sizes check marks
// unowned properties that the leak and announcement checks skip, and checkNotices reports refused
// notices gathered during all the earlier checks.
ValidationReport validate(Server& server, std::ostream* hangReport) {
  ValidationReport report;
  Checker c(server, report);
  std::unique_ptr<Watchdog> watchdog;
  // Without a stream for a hang report there is no watchdog, and a hung check simply blocks.
  if (hangReport != nullptr) watchdog = std::make_unique<Watchdog>(*hangReport, std::chrono::seconds(20));
  const auto begin = [&](const char* check) {
    if (watchdog) watchdog->begin(check);
  };
  // Every notice of the whole run is read back at once, as a server
  // refreshing what it shows does.
  server.host().setReadBack(kWaitLimit);
  // Read once; every check works on this snapshot of the published objects.
  const std::set<AudioObjectID> published = server.publishedObjects();
  const std::vector<AudioObjectID> devices = devicesOf(server, published);
  // This list fixes the order in which printReport shows the checks.
  report.checks = {kTree, kSizes, kHanded, kUIDs, kQualifier, kStringWrites, kClients, kChanges, kIOWaits, kNotices};
  begin(kTree);
  checkTree(c, published);
  begin(kSizes);
  checkSizesAndObjects(c, published);
  begin(kHanded);
  checkLeaks(c, published);
  begin(kUIDs);
  checkUIDs(c, devices);
  begin(kQualifier);
  checkQualifier(c, published);
  begin(kStringWrites);
  checkStringWrites(c, published);
  begin(kClients);
  checkClients(c, devices);
  begin(kChanges);
  checkChanges(c, devices);
  begin(kIOWaits);
  checkIOWaits(c, published, devices);
  begin(kNotices);
  // The announcement check and the final notice check both report under the notices name.
  checkAnnounced(c, published);
  checkNotices(c);
  // Read-back is turned off again so that the host behaves normally after validation.
  server.host().setReadBack(std::nullopt);
  return report;
}

// Prints each check in report order: each of its findings as FAULT or warn, or ok when it has
// none; then a total line such as "result: 1 fault, 2 warnings".
void printReport(const ValidationReport& report, const std::string& bundle, std::ostream& out) {
  out << "validate " << bundle << "\n";
  for (const std::string& check : report.checks) {
    bool any = false;
    for (const Finding& f : report.findings) {
      if (f.check != check) continue;
      out << (f.fault ? "  FAULT  " : "  warn   ") << check << ": " << f.text << "\n";
      any = true;
    }
    if (!any) out << "  ok     " << check << "\n";
  }
  const unsigned faults = report.faults();
  // Warnings are every finding that is not a fault.
  const auto warnings = static_cast<unsigned>(report.findings.size()) - faults;
  out << "result: " << faults << (faults == 1 ? " fault, " : " faults, ") << warnings
      << (warnings == 1 ? " warning" : " warnings") << "\n";
}

}  // namespace veyra::halhost
