#include "validate.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

constexpr const char* kTree = "object tree";
constexpr const char* kSizes = "announced sizes";
constexpr const char* kHanded = "handed objects";
constexpr const char* kQualifier = "class qualifier";
constexpr const char* kStringWrites = "string writes";
constexpr const char* kClients = "IO per client";
constexpr const char* kChanges = "configuration changes";
constexpr const char* kNotices = "notices";

// A check that does not come back has most likely deadlocked the driver
// (for instance a change performed at once, on the thread that asked while
// holding a lock the change needs). The report says so and the process
// ends: nothing else can be trusted after that.
class Watchdog {
 public:
  Watchdog(std::ostream& out, std::chrono::seconds limit) : out_(out), limit_(limit), thread_([this] { watch(); }) {}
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

  void begin(const char* check) {
    std::lock_guard lock(mutex_);
    check_ = check;
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (!done_ && check_ != nullptr && std::chrono::steady_clock::now() > deadline_) {
        out_ << "  FAULT  " << check_ << ": the driver did not return within " << limit_.count()
             << " s (a deadlock, or IO that never stops)\n"
             << "result: stopped at the first fault that hangs\n"
             << std::flush;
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

class Checker {
 public:
  Checker(Server& server, ValidationReport& report) : server_(server), report_(report) {}

  void fault(const char* check, const std::string& text) { add(check, text, true); }
  void warn(const char* check, const std::string& text) { add(check, text, false); }

  Server& server() { return server_; }

  // Clears the host's records of notices and changes, keeping the refused
  // notices for the notices check.
  void clearRecords() {
    const auto refused = server_.host().refusedNotices();
    refused_.insert(refused_.end(), refused.begin(), refused.end());
    server_.host().clearRecords();
  }
  std::vector<Notice> refusedNotices() {
    clearRecords();
    return refused_;
  }

 private:
  void add(const char* check, const std::string& text, bool isFault) {
    if (!seen_.insert(std::string(check) + "\n" + text).second) return;
    report_.findings.push_back({check, text, isFault});
  }

  Server& server_;
  ValidationReport& report_;
  std::set<std::string> seen_;
  std::vector<Notice> refused_;
};

std::string idList(const std::vector<AudioObjectID>& ids) {
  if (ids.empty()) return "nothing";
  std::string text;
  for (AudioObjectID id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

std::string hz(Float64 rate) { return std::to_string(static_cast<long long>(rate)) + " Hz"; }

// A list property as delivered into exactly the room announced for it.
struct List {
  OSStatus status = 0;
  UInt32 announced = 0;
  UInt32 delivered = 0;
  std::vector<AudioObjectID> ids;
};

List readList(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
              const void* qualifier = nullptr, UInt32 qualifierSize = 0) {
  List list;
  list.status = server.dataSize(object, addr, list.announced, qualifier, qualifierSize);
  if (list.status != 0) return list;
  std::vector<UInt8> bytes(std::max<UInt32>(list.announced, 1));
  list.status = server.calls().GetPropertyData(server.driver(), object, 0, &addr, qualifierSize, qualifier,
                                               list.announced, &list.delivered, bytes.data());
  if (list.status != 0) return list;
  const UInt32 used = std::min(list.delivered, list.announced);
  list.ids.resize(used / sizeof(AudioObjectID));
  if (!list.ids.empty()) std::memcpy(list.ids.data(), bytes.data(), list.ids.size() * sizeof(AudioObjectID));
  return list;
}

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
  for (UInt32 at : {classID, base}) {
    for (auto it = kBase.find(at); it != kBase.end(); it = kBase.find(it->second)) chain.insert(it->second);
  }
  return chain;
}

std::string objectName(const Server& server, AudioObjectID object) {
  UInt32 classID = 0;
  std::string kind = readU32(server, object, kAudioObjectPropertyClass, classID) ? className(classID) : "";
  return (kind.empty() ? "object" : kind) + " " + std::to_string(object);
}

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
    if (object != kAudioObjectPlugInObject) {
      UInt32 owner = 0;
      if (!readU32(server, object, kAudioObjectPropertyOwner, owner)) {
        c.fault(kTree, name + ": its owner cannot be read");
      } else if (!published.count(owner)) {
        c.fault(kTree,
                name + " names object " + std::to_string(owner) + " as its owner, which the driver does not publish");
      } else {
        const List owners = ownedOf(owner);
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
    for (const auto& [owner, children] : elsewhere)
      c.warn(kTree, name + " lists " + idList(children) + " among its owned objects, but " +
                        (children.size() == 1 ? "it names " : "they name ") + std::to_string(owner) +
                        " as owner (one object, one owner)");
  }
}

bool needsQualifier(Format f) {
  return f == Format::TranslateUID || f == Format::ItemName || f == Format::ScalarToDecibels ||
         f == Format::DecibelsToScalar;
}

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
        if (delivered != announced)
          c.fault(kSizes, what + ": GetPropertyDataSize announces " + std::to_string(announced) +
                              " bytes, GetPropertyData delivers " + std::to_string(delivered) +
                              " (the server reads the announced size)");
        if ((p.format == Format::String || p.format == Format::URL) && delivered == sizeof(CFTypeRef)) {
          CFTypeRef ref = nullptr;
          std::memcpy(&ref, bytes.data(), sizeof ref);
          if (ref == nullptr) {
            c.fault(kHanded, what +
                                 " hands out NULL; the server releases every object it reads, and "
                                 "CFRelease(NULL) crashes it");
            continue;
          }
          if (p.format == Format::String && CFGetTypeID(ref) != CFStringGetTypeID())
            c.fault(kHanded, what + " hands out an object that is not a string");
          CFRelease(ref);  // as the server does, whatever the property
        }
      }
    }
  }
}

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
      if (filtered.ids == expected) continue;
      if (filtered.ids != all.ids) ignored = false;
      mismatches.push_back(what + " gave " + idList(filtered.ids) + "; the objects of that class or a subclass are " +
                           idList(expected));
    }
    if (mismatches.size() > 1 && ignored) {
      c.fault(kQualifier, "owned objects of " + objectName(server, object) + " ignore the class qualifier (" +
                              std::to_string(mismatches.size()) + " classes give the whole list), e.g. " +
                              mismatches.front().substr(mismatches.front().find("with the class qualifier") + 9));
      continue;
    }
    for (const std::string& m : mismatches) c.fault(kQualifier, m);
  }
}

void checkStringWrites(Checker& c, const std::set<AudioObjectID>& published) {
  Server& server = c.server();
  for (AudioObjectID object : published) {
    for (const PropertyInfo& p : propertyCatalogue()) {
      if (p.format != Format::String) continue;
      const auto addr = address(p.selector);
      bool settable = false;
      if (!server.has(object, addr) || server.isSettable(object, addr, settable) != 0 || !settable) continue;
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

AudioServerPlugInClientInfo client(UInt32 id) {
  AudioServerPlugInClientInfo info{};
  info.mClientID = id;
  info.mProcessID = getpid();
  info.mIsNativeEndian = true;
  info.mBundleID = CFSTR("org.veyra.hal-host.validate");
  return info;
}

std::vector<AudioObjectID> devicesOf(const Server& server, const std::set<AudioObjectID>& published) {
  std::vector<AudioObjectID> devices;
  for (AudioObjectID object : published) {
    UInt32 classID = 0;
    if (readU32(server, object, kAudioObjectPropertyClass, classID) && classID == kAudioDeviceClassID)
      devices.push_back(object);
  }
  return devices;
}

bool running(const Server& server, AudioObjectID device) {
  UInt32 value = 0;
  return readU32(server, device, kAudioDevicePropertyDeviceIsRunning, value) && value != 0;
}

void checkClients(Checker& c, const std::vector<AudioObjectID>& devices) {
  const Server& server = c.server();
  const auto& calls = server.calls();
  const auto driver = server.driver();
  const AudioServerPlugInClientInfo first = client(101), second = client(102);
  constexpr UInt32 kStray = 103;
  for (AudioObjectID device : devices) {
    const std::string name = "device " + std::to_string(device);
    OSStatus status = calls.AddDeviceClient(driver, device, &first);
    if (status == 0) status = calls.AddDeviceClient(driver, device, &second);
    if (status != 0) {
      c.fault(kClients, name + ": AddDeviceClient answers " + statusText(status));
      continue;
    }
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
    calls.RemoveDeviceClient(driver, device, &second);
    calls.RemoveDeviceClient(driver, device, &first);
  }
}

// A rate the device offers other than `current`, or none.
std::optional<Float64> otherOfferedRate(const Server& server, AudioObjectID device, Float64 current) {
  std::vector<UInt8> bytes;
  if (server.data(device, address(kAudioDevicePropertyAvailableNominalSampleRates), bytes) != 0) return std::nullopt;
  for (size_t at = 0; at + sizeof(AudioValueRange) <= bytes.size(); at += sizeof(AudioValueRange)) {
    AudioValueRange range{};
    std::memcpy(&range, bytes.data() + at, sizeof range);
    if (range.mMinimum != current) return range.mMinimum;
  }
  return std::nullopt;
}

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

void checkChanges(Checker& c, const std::vector<AudioObjectID>& devices) {
  Server& server = c.server();
  Host& host = server.host();
  const auto& calls = server.calls();
  const AudioServerPlugInClientInfo io = client(201);
  std::vector<AudioObjectID> started;
  for (AudioObjectID device : devices) {
    if (calls.AddDeviceClient(server.driver(), device, &io) != 0) continue;
    if (calls.StartIO(server.driver(), device, io.mClientID) == 0) started.push_back(device);
  }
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
      const auto before = ratesOf(server, devices);
      const auto alternative = otherOfferedRate(server, device, before.at(device));
      if (!alternative) continue;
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
        if (after.at(other) == before.at(other) || named.count(other)) continue;
        c.fault(kChanges, "writing " + hz(*alternative) + " to device " + std::to_string(device) + " changed device " +
                              std::to_string(other) + "'s rate from " + hz(before.at(other)) + " to " +
                              hz(after.at(other)) + " while its IO ran, but no configuration change named device " +
                              std::to_string(other) + ": the server stops and restarts only the device a change names" +
                              how);
      }
      write(device, before.at(device));
    }
  }
  host.setPerformMode(Host::PerformMode::OwnThread);

  // An aborted change must leave every device as it was.
  for (AudioObjectID device : devices) {
    const auto before = ratesOf(server, devices);
    const auto alternative = otherOfferedRate(server, device, before.at(device));
    if (!alternative) continue;
    c.clearRecords();
    host.abortNextChanges(1000);
    write(device, *alternative);
    host.abortNextChanges(0);
    const auto after = ratesOf(server, devices);
    for (AudioObjectID changed : devices)
      if (after.at(changed) != before.at(changed))
        c.fault(kChanges, "an aborted configuration change still moved device " + std::to_string(changed) +
                              "'s rate from " + hz(before.at(changed)) + " to " + hz(after.at(changed)));
    if (after.at(device) != before.at(device)) write(device, before.at(device));
    break;  // one device shows it
  }

  for (AudioObjectID device : started) calls.StopIO(server.driver(), device, io.mClientID);
  for (AudioObjectID device : devices) calls.RemoveDeviceClient(server.driver(), device, &io);
}

void checkNotices(Checker& c) {
  c.server().settleDelayed();
  for (const Notice& notice : c.refusedNotices()) {
    std::string selectors;
    for (const auto& a : notice.addresses) selectors += (selectors.empty() ? "" : ", ") + fourccText(a.mSelector);
    c.fault(kNotices, "a change notice (" + (selectors.empty() ? std::string("no addresses") : selectors) +
                          ") for object " + std::to_string(notice.object) +
                          ", which the driver does not publish: the server refuses it, and no listener hears it");
  }
}

}  // namespace

unsigned ValidationReport::faults() const {
  return static_cast<unsigned>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.fault; }));
}

ValidationReport validate(Server& server, std::ostream* hangReport) {
  ValidationReport report;
  Checker c(server, report);
  std::unique_ptr<Watchdog> watchdog;
  if (hangReport != nullptr) watchdog = std::make_unique<Watchdog>(*hangReport, std::chrono::seconds(20));
  const auto begin = [&](const char* check) {
    if (watchdog) watchdog->begin(check);
  };
  const std::set<AudioObjectID> published = server.publishedObjects();
  const std::vector<AudioObjectID> devices = devicesOf(server, published);
  report.checks = {kTree, kSizes, kHanded, kQualifier, kStringWrites, kClients, kChanges, kNotices};
  begin(kTree);
  checkTree(c, published);
  begin(kSizes);
  checkSizesAndObjects(c, published);
  begin(kQualifier);
  checkQualifier(c, published);
  begin(kStringWrites);
  checkStringWrites(c, published);
  begin(kClients);
  checkClients(c, devices);
  begin(kChanges);
  checkChanges(c, devices);
  begin(kNotices);
  checkNotices(c);
  return report;
}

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
  const auto warnings = static_cast<unsigned>(report.findings.size()) - faults;
  out << "result: " << faults << (faults == 1 ? " fault, " : " faults, ") << warnings
      << (warnings == 1 ? " warning" : " warnings") << "\n";
}

}  // namespace veyra::halhost
