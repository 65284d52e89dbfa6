/*
 * Turns property data read from a plug-in into text, turns command-line text into data to write,
 * and prints the plug-in's whole object tree. A static catalogue gives each known selector a name
 * and a Format. readFormatted uses that Format to pick how to read: qualified calls for UID
 * translation, item names and scalar/decibel conversion, and a plain byte read for everything
 * else. parseWrite builds the bytes to write from text. inspect first gathers box and device UIDs,
 * so the translation properties have something to look up, then lets Inspector print each object's
 * properties and walk its children depth first.
 */
#include "properties.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <stdexcept>

#include "four_cc.hpp"
#include "server.hpp"

namespace veyra::halhost {
namespace {

// "%.9g" gives at most nine significant digits, enough for a Float32 to print back to the same
// value; 0.1f prints as 0.100000001 and 48000.0 as 48000.
std::string number(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

template <typename T>
T at(const std::vector<UInt8>& bytes, size_t index = 0) {
  T v{};
  std::memcpy(&v, bytes.data() + index * sizeof(T), sizeof(T));
  return v;
}

// A code that className knows is named by its class. Otherwise a few scope, transport, terminal
// and format constants are named. Any other code prints only its four-character form.
std::string codeText(UInt32 code) {
  std::string text = fourccText(code);
  std::string name = className(code);
  if (name.empty()) {
    switch (code) {
      case kAudioObjectPropertyScopeGlobal:
        name = "global";
        break;
      case kAudioObjectPropertyScopeInput:
        name = "input";
        break;
      case kAudioObjectPropertyScopeOutput:
        name = "output";
        break;
      case kAudioDeviceTransportTypeVirtual:
        name = "virtual";
        break;
      case kAudioStreamTerminalTypeMicrophone:
        name = "microphone";
        break;
      case kAudioStreamTerminalTypeSpeaker:
        name = "speaker";
        break;
      case kAudioFormatLinearPCM:
        name = "linear PCM";
        break;
      default:
        break;
    }
  }
  return name.empty() ? text : text + " (" + name + ")";
}

// Reads the data as UInt32 values; trailing bytes short of four are ignored, so 10 bytes print two
// entries.
std::string objectList(const std::vector<UInt8>& bytes) {
  const size_t n = bytes.size() / sizeof(UInt32);
  if (n == 0) return "[] (empty)";
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + std::to_string(at<UInt32>(bytes, i));
  return text + "]";
}

// The number is always printed; names follow only for the five recognised bits, so any other set
// bit shows only in the number.
std::string formatFlags(UInt32 flags) {
  std::string text = std::to_string(flags);
  std::vector<std::string> names;
  if (flags & kAudioFormatFlagIsFloat) names.push_back("float");
  if (flags & kAudioFormatFlagIsBigEndian) names.push_back("big-endian");
  if (flags & kAudioFormatFlagIsSignedInteger) names.push_back("signed integer");
  if (flags & kAudioFormatFlagIsPacked) names.push_back("packed");
  if (flags & kAudioFormatFlagIsNonInterleaved) names.push_back("non-interleaved");
  if (names.empty()) return text;
  text += " (";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text + ")";
}

// Everything of a format but its sample rate.
std::string formatShape(const AudioStreamBasicDescription& f) {
  return fourccText(f.mFormatID) + " flags " + formatFlags(f.mFormatFlags) + ", " + std::to_string(f.mBytesPerPacket) +
         " bytes/packet, " + std::to_string(f.mFramesPerPacket) + " frame/packet, " + std::to_string(f.mBytesPerFrame) +
         " bytes/frame, " + std::to_string(f.mChannelsPerFrame) + " channels, " + std::to_string(f.mBitsPerChannel) +
         " bits/channel, reserved " + std::to_string(f.mReserved);
}

// Compares exactly the fields formatShape prints, leaving out the sample rate, so formats that
// differ only in rate can be printed as one shape with a list of rates.
bool sameShape(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
         a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
         a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel &&
         a.mReserved == b.mReserved;
}

std::string rangeText(const AudioValueRange& r) {
  // A range of one value prints as that value, e.g. "48000"; otherwise as "44100..96000".
  return r.mMinimum == r.mMaximum ? number(r.mMinimum) : number(r.mMinimum) + ".." + number(r.mMaximum);
}

std::string channelLabel(UInt32 label) {
  switch (label) {
    case kAudioChannelLabel_Left:
      return "left";
    case kAudioChannelLabel_Right:
      return "right";
    default:
      return "label " + std::to_string(label);
  }
}

// A reference read out of property data, with its ownership settled.
std::string cfValueText(CFTypeRef ref, bool owned) {
  // hold is built before the first return, so the ownership decided by `owned` covers every path
  // below, the null one included.
  OwnedReference hold(ref, owned);
  if (ref == nullptr) return "null";
  if (CFGetTypeID(ref) == CFStringGetTypeID()) return quoted(cfString(static_cast<CFStringRef>(ref)));
  if (CFGetTypeID(ref) == CFURLGetTypeID()) {
    // A URL whose file-system path does not fit in 4096 bytes or cannot be represented prints as
    // "<unreadable URL>".
    UInt8 path[4096];
    if (CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(ref), true, path, sizeof path))
      return reinterpret_cast<const char*>(path);
    return "<unreadable URL>";
  }
  // Any other CoreFoundation type prints only its numeric type ID.
  return "<object of type " + std::to_string(CFGetTypeID(ref)) + ">";
}

// Keeps the driver's status beside the text, so callers such as headline and knownUIDs can tell a
// refusal from a value.
FormattedValue failed(OSStatus status) { return {status, "refused: " + statusText(status)}; }

}  // namespace

const std::vector<PropertyInfo>& propertyCatalogue() {
  // A function-local static, built once on first use. Its order is the order in which Inspector
  // prints properties. Selectors missing from it are read as Number by readFormatted and refused
  // by parseWrite.
  static const std::vector<PropertyInfo> catalogue = {
      // every object
      {kAudioObjectPropertyBaseClass, "base class", Format::Code},
      {kAudioObjectPropertyClass, "class", Format::Code},
      {kAudioObjectPropertyOwner, "owner", Format::Object},
      {kAudioObjectPropertyName, "name", Format::String},
      {kAudioObjectPropertyModelName, "model name", Format::String},
      {kAudioObjectPropertyManufacturer, "manufacturer", Format::String},
      {kAudioObjectPropertyOwnedObjects, "owned objects", Format::ObjectList},
      {kAudioObjectPropertyIdentify, "identify", Format::Flag},
      {kAudioObjectPropertySerialNumber, "serial number", Format::String},
      {kAudioObjectPropertyFirmwareVersion, "firmware version", Format::String},
      {kAudioObjectPropertyControlList, "controls", Format::ObjectList},
      // plug-in
      {kAudioPlugInPropertyBoxList, "boxes", Format::ObjectList},
      {kAudioPlugInPropertyTranslateUIDToBox, "box for UID", Format::TranslateUID},
      {kAudioPlugInPropertyDeviceList, "devices", Format::ObjectList},
      {kAudioPlugInPropertyTranslateUIDToDevice, "device for UID", Format::TranslateUID},
      {kAudioPlugInPropertyResourceBundle, "resource bundle", Format::String},
      // box
      {kAudioBoxPropertyBoxUID, "box UID", Format::String},
      {kAudioBoxPropertyTransportType, "transport type", Format::Code},
      {kAudioBoxPropertyHasAudio, "has audio", Format::Flag},
      {kAudioBoxPropertyHasVideo, "has video", Format::Flag},
      {kAudioBoxPropertyHasMIDI, "has MIDI", Format::Flag},
      {kAudioBoxPropertyIsProtected, "is protected", Format::Flag},
      {kAudioBoxPropertyAcquired, "acquired", Format::Flag},
      {kAudioBoxPropertyAcquisitionFailed, "acquisition failed", Format::Flag},
      {kAudioBoxPropertyDeviceList, "box devices", Format::ObjectList},
      // device
      {kAudioDevicePropertyDeviceUID, "device UID", Format::String},
      {kAudioDevicePropertyModelUID, "model UID", Format::String},
      {kAudioDevicePropertyRelatedDevices, "related devices", Format::ObjectList},
      {kAudioDevicePropertyClockDomain, "clock domain", Format::Number},
      {kAudioDevicePropertyDeviceIsAlive, "is alive", Format::Flag},
      {kAudioDevicePropertyDeviceIsRunning, "is running", Format::Flag},
      {kAudioDevicePropertyDeviceCanBeDefaultDevice, "can be default", Format::Flag},
      {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, "can be system default", Format::Flag},
      {kAudioDevicePropertyLatency, "latency (frames)", Format::Number},
      {kAudioDevicePropertyStreams, "streams", Format::ObjectList},
      {kAudioDevicePropertySafetyOffset, "safety offset (frames)", Format::Number},
      {kAudioDevicePropertyNominalSampleRate, "nominal sample rate", Format::SampleRate},
      {kAudioDevicePropertyAvailableNominalSampleRates, "available sample rates", Format::Ranges},
      {kAudioDevicePropertyIcon, "icon", Format::URL},
      {kAudioDevicePropertyIsHidden, "is hidden", Format::Flag},
      {kAudioDevicePropertyPreferredChannelsForStereo, "stereo channels", Format::Numbers},
      {kAudioDevicePropertyPreferredChannelLayout, "channel layout", Format::ChannelLayout},
      {kAudioDevicePropertyZeroTimeStampPeriod, "zero time stamp period", Format::Number},
      // stream
      {kAudioStreamPropertyIsActive, "is active", Format::Flag},
      {kAudioStreamPropertyDirection, "direction (1 input)", Format::Number},
      {kAudioStreamPropertyTerminalType, "terminal type", Format::Code},
      {kAudioStreamPropertyStartingChannel, "starting channel", Format::Number},
      {kAudioStreamPropertyVirtualFormat, "virtual format", Format::StreamFormat},
      {kAudioStreamPropertyPhysicalFormat, "physical format", Format::StreamFormat},
      {kAudioStreamPropertyAvailableVirtualFormats, "available virtual formats", Format::StreamFormats},
      {kAudioStreamPropertyAvailablePhysicalFormats, "available physical formats", Format::StreamFormats},
      // controls
      {kAudioControlPropertyScope, "control scope", Format::Code},
      {kAudioControlPropertyElement, "control element", Format::Number},
      {kAudioLevelControlPropertyScalarValue, "scalar value", Format::Float32},
      {kAudioLevelControlPropertyDecibelValue, "decibel value", Format::Decibels},
      {kAudioLevelControlPropertyDecibelRange, "decibel range", Format::DecibelRange},
      {kAudioLevelControlPropertyConvertScalarToDecibels, "scalar to decibels", Format::ScalarToDecibels},
      {kAudioLevelControlPropertyConvertDecibelsToScalar, "decibels to scalar", Format::DecibelsToScalar},
      {kAudioBooleanControlPropertyValue, "value", Format::Flag},
      {kAudioSelectorControlPropertyCurrentItem, "current item", Format::Number},
      {kAudioSelectorControlPropertyAvailableItems, "available items", Format::Numbers},
      {kAudioSelectorControlPropertyItemName, "item names", Format::ItemName},
      {kAudioStereoPanControlPropertyValue, "pan value", Format::Float32},
  };
  return catalogue;
}

// A linear search that returns the first match; the pointer refers into the static catalogue, so
// it stays valid for the life of the program.
const PropertyInfo* findProperty(UInt32 selector) {
  for (const auto& p : propertyCatalogue())
    if (p.selector == selector) return &p;
  return nullptr;
}

// Returns an empty string for an unknown class; codeText and Inspector::headline treat that as "no
// name".
std::string className(UInt32 classID) {
  switch (classID) {
    case kAudioObjectClassID:
      return "object";
    case kAudioPlugInClassID:
      return "plug-in";
    case kAudioBoxClassID:
      return "box";
    case kAudioDeviceClassID:
      return "device";
    case kAudioStreamClassID:
      return "stream";
    case kAudioControlClassID:
      return "control";
    case kAudioLevelControlClassID:
      return "level control";
    case kAudioVolumeControlClassID:
      return "volume control";
    case kAudioBooleanControlClassID:
      return "boolean control";
    case kAudioMuteControlClassID:
      return "mute control";
    case kAudioSelectorControlClassID:
      return "selector control";
    case kAudioClockSourceControlClassID:
      return "clock source control";
    case kAudioStereoPanControlClassID:
      return "stereo pan control";
    default:
      return "";
  }
}

FormattedValue readFormatted(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
                             const std::vector<std::string>& uids) {
  // A selector that is not in the catalogue is read as Number, so any value of at least four bytes
  // still shows as an unsigned integer.
  const PropertyInfo* info = findProperty(addr.mSelector);
  const Format format = info ? info->format : Format::Number;
  const auto& calls = server.calls();

  // Each UID is passed as a CFStringRef qualifier. The first refusal returns only the failure and
  // drops the translations already made. An unmatched UID prints whatever the driver left in
  // found, which starts at 0.
  if (format == Format::TranslateUID) {
    std::string text;
    for (const auto& uid : uids) {
      CFStringRef q = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
      OwnedReference hold(q, true);
      AudioObjectID found = 0;
      UInt32 size = 0;
      const OSStatus status =
          calls.GetPropertyData(server.driver(), object, 0, &addr, sizeof q, &q, sizeof found, &size, &found);
      if (status != 0) return failed(status);
      text += (text.empty() ? "" : ", ") + quoted(uid) + " -> " + std::to_string(found);
    }
    return {0, text.empty() ? "(no UID to translate)" : text};
  }
  // Reads the list of available items in the same scope as addr, then asks for each item's name
  // with the item's ID as the qualifier; callerReleases decides whether the returned name is
  // released.
  if (format == Format::ItemName) {
    std::vector<UInt8> items;
    OSStatus status = server.data(object, address(kAudioSelectorControlPropertyAvailableItems, addr.mScope), items);
    if (status != 0) return failed(status);
    std::string text;
    for (size_t i = 0; i < items.size() / sizeof(UInt32); ++i) {
      const UInt32 item = at<UInt32>(items, i);
      CFStringRef name = nullptr;
      UInt32 size = 0;
      status = calls.GetPropertyData(server.driver(), object, 0, &addr, sizeof item, &item, sizeof name, &size, &name);
      if (status != 0) return failed(status);
      text +=
          (text.empty() ? "" : ", ") + std::to_string(item) + " " + cfValueText(name, callerReleases(addr.mSelector));
    }
    return {0, text};
  }
  // These conversions read and write one value in place: value is loaded with the input before the
  // call and holds the converted result after it. Fixed inputs are used, 0, 0.5 and 1 as scalars
  // or -64, -48 and 0 dB, and each prints as "input -> output".
  if (format == Format::ScalarToDecibels || format == Format::DecibelsToScalar) {
    const bool toDecibels = format == Format::ScalarToDecibels;
    std::string text;
    for (Float32 in :
         toDecibels ? std::vector<Float32>{0.0f, 0.5f, 1.0f} : std::vector<Float32>{-64.0f, -48.0f, 0.0f}) {
      Float32 value = in;
      UInt32 size = 0;
      const OSStatus status =
          calls.GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof value, &size, &value);
      if (status != 0) return failed(status);
      text += (text.empty() ? "" : ", ") + number(in) + (toDecibels ? "" : " dB") + " -> " + number(value) +
              (toDecibels ? " dB" : "");
    }
    return {0, text};
  }

  std::vector<UInt8> bytes;
  const OSStatus status = server.data(object, addr, bytes);
  if (status != 0) return failed(status);
  // Each fixed-size case checks its size with need; data that is too short breaks out of the
  // switch to the size error at the end.
  const auto need = [&](size_t size) { return bytes.size() >= size; };
  switch (format) {
    case Format::Number:
      if (!need(4)) break;
      return {0, std::to_string(at<UInt32>(bytes))};
    case Format::Flag:
      if (!need(4)) break;
      return {0, std::to_string(at<UInt32>(bytes)) + (at<UInt32>(bytes) ? " (yes)" : " (no)")};
    case Format::Code:
      if (!need(4)) break;
      return {0, codeText(at<UInt32>(bytes))};
    case Format::Object:
      if (!need(4)) break;
      // An object ID of 0 is shown as "(none)".
      return {0, at<UInt32>(bytes) == 0 ? "0 (none)" : std::to_string(at<UInt32>(bytes))};
    case Format::ObjectList:
    case Format::Numbers:
      // Both formats print as a bracketed list of UInt32 values, with "[] (empty)" when no whole
      // value is present.
      return {0, objectList(bytes)};
    case Format::String:
    case Format::URL:
      if (!need(sizeof(CFTypeRef))) break;
      // The data of a String or URL property is a single CFTypeRef; callerReleases decides whether
      // this read owns it.
      return {0, cfValueText(at<CFTypeRef>(bytes), callerReleases(addr.mSelector))};
    case Format::Float32:
      if (!need(4)) break;
      return {0, number(at<Float32>(bytes))};
    case Format::Decibels:
      if (!need(4)) break;
      return {0, number(at<Float32>(bytes)) + " dB"};
    case Format::SampleRate:
      if (!need(8)) break;
      return {0, number(at<Float64>(bytes)) + " Hz"};
    case Format::Ranges: {
      std::string text;
      // " Hz" is appended once after the whole list; a list with no whole range prints "(none)".
      for (size_t i = 0; i < bytes.size() / sizeof(AudioValueRange); ++i)
        text += (i ? ", " : "") + rangeText(at<AudioValueRange>(bytes, i));
      return {0, text.empty() ? "(none)" : text + " Hz"};
    }
    case Format::DecibelRange: {
      if (!need(sizeof(AudioValueRange))) break;
      const auto r = at<AudioValueRange>(bytes);
      return {0, number(r.mMinimum) + " .. " + number(r.mMaximum) + " dB"};
    }
    case Format::StreamFormat: {
      if (!need(sizeof(AudioStreamBasicDescription))) break;
      const auto f = at<AudioStreamBasicDescription>(bytes);
      return {0, number(f.mSampleRate) + " Hz " + formatShape(f)};
    }
    case Format::StreamFormats: {
      // The list is uniform when every entry has the first entry's shape and a rate range that is
      // exactly its own rate. It then prints compactly, e.g. "2 formats, each <shape>, at 44100,
      // 48000 Hz"; otherwise each format is printed with its own range.
      const size_t n = bytes.size() / sizeof(AudioStreamRangedDescription);
      if (n == 0) return {0, "(none)"};
      std::vector<AudioStreamRangedDescription> formats(n);
      for (size_t i = 0; i < n; ++i) formats[i] = at<AudioStreamRangedDescription>(bytes, i);
      const bool uniform = std::all_of(formats.begin(), formats.end(), [&](const auto& f) {
        return sameShape(f.mFormat, formats[0].mFormat) && f.mSampleRateRange.mMinimum == f.mFormat.mSampleRate &&
               f.mSampleRateRange.mMaximum == f.mFormat.mSampleRate;
      });
      std::string text = std::to_string(n) + " formats";
      if (uniform) {
        text += ", each " + formatShape(formats[0].mFormat) + ", at ";
        for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + number(formats[i].mFormat.mSampleRate);
        return {0, text + " Hz"};
      }
      for (const auto& f : formats)
        text += "; " + number(f.mFormat.mSampleRate) + " Hz " + formatShape(f.mFormat) + " range " +
                rangeText(f.mSampleRateRange);
      return {0, text};
    }
    case Format::ChannelLayout: {
      // The first 12 bytes are three UInt32 values: tag, bitmap and description count. Only as
      // many descriptions as the data holds are printed, so a count larger than the data is cut
      // short without notice; for example 52 bytes leave room for (52 - 12) / 20 = 2.
      if (!need(12)) break;
      const UInt32 tag = at<UInt32>(bytes, 0);
      const UInt32 count = at<UInt32>(bytes, 2);
      std::string text = "tag " + std::to_string(tag) + ", bitmap " + std::to_string(at<UInt32>(bytes, 1)) + ", " +
                         std::to_string(count) + " channel descriptions:";
      const size_t room = (bytes.size() - 12) / sizeof(AudioChannelDescription);
      for (size_t i = 0; i < std::min<size_t>(count, room); ++i) {
        AudioChannelDescription d;
        std::memcpy(&d, bytes.data() + 12 + i * sizeof d, sizeof d);
        text += std::string(i ? "," : "") + " " + channelLabel(d.mChannelLabel) + " (flags " +
                std::to_string(d.mChannelFlags) + ", " + number(d.mCoordinates[0]) + " " + number(d.mCoordinates[1]) +
                " " + number(d.mCoordinates[2]) + ")";
      }
      return {0, text};
    }
    default:
      break;
  }
  // Reached when a fixed-size format got too few bytes, and by any format the switch does not
  // handle.
  return {kAudioHardwareBadPropertySizeError,
          "answered " + std::to_string(bytes.size()) + " bytes, too few for its format"};
}

WriteValue parseWrite(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
                      const std::string& text) {
  // Only catalogued properties can be written, and the catalogued Format alone decides the byte
  // layout.
  const PropertyInfo* info = findProperty(addr.mSelector);
  if (info == nullptr) throw std::invalid_argument("unknown property " + fourccText(addr.mSelector));
  WriteValue value;
  const auto put = [&](const auto& v) {
    value.bytes.resize(sizeof v);
    std::memcpy(value.bytes.data(), &v, sizeof v);
  };
  // The whole text must be a number: "48000" parses, but "48k" stops after two of three characters
  // and is refused. Text with no digits or out of range makes stod throw, and that is refused the
  // same way.
  const auto real = [&]() {
    size_t used = 0;
    double d = 0;
    try {
      d = std::stod(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) throw std::invalid_argument("\"" + text + "\" is not a number");
    return d;
  };
  switch (info->format) {
    case Format::Number:
    case Format::Flag:
    case Format::Code:
    case Format::Object: {
      // parseCode accepts a number or a four-character code, which is then stored as four bytes.
      const auto v = parseCode(text);
      if (!v) throw std::invalid_argument("\"" + text + "\" is neither a number nor a four-character code");
      put(UInt32(*v));
      break;
    }
    case Format::Float32:
    case Format::Decibels:
      put(static_cast<Float32>(real()));
      break;
    case Format::SampleRate:
      put(static_cast<Float64>(real()));
      break;
    case Format::String: {
      // This string is released at once; it only rejects text that is not UTF-8 before the string
      // that is kept is made.
      CFStringRef checked = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
      if (checked == nullptr) throw std::invalid_argument("\"" + text + "\" is not UTF-8 text");
      CFRelease(checked);
      // A string the driver keeps (a box name) it keeps for the life of the
      // process, so it is written as a string that lives as long.
      const CFStringRef written = __CFStringMakeConstantString(text.c_str());
      // The bytes written are the reference itself, not the characters.
      put(written);
      break;
    }
    case Format::StreamFormat: {
      // Written as a sample rate: the rest of the format stays as it is.
      AudioStreamBasicDescription f{};
      UInt32 size = 0;
      const OSStatus status =
          server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof f, &size, &f);
      // A failed read throws instead of writing a format that is zero apart from its rate.
      if (status != 0) throw DriverError("reading " + describe(object, addr), status);
      f.mSampleRate = real();
      put(f);
      break;
    }
    default:
      // Lists, URLs, ranges, layouts and the qualified conversions have no text form that can be
      // written.
      throw std::invalid_argument("the command line cannot write " + fourccText(addr.mSelector) + " (" + info->name +
                                  ")");
  }
  return value;
}

namespace {

// Holds the server and the stream by reference. uids is passed to each readFormatted call, so the
// translation properties can resolve them. shown records the objects already printed, so an object
// listed by more than one parent is printed in full only once.
struct Inspector {
  const Server& server;
  std::ostream& out;
  std::vector<std::string> uids;
  std::set<AudioObjectID> shown;

  // Reads the class and base class with direct four-byte calls and ignores failures. If the class
  // cannot be read, the line stays "object N" and the base class is not tried. The name is
  // appended only when the object has one and it reads without error.
  std::string headline(AudioObjectID object) {
    std::string line = "object " + std::to_string(object);
    UInt32 classID = 0;
    UInt32 baseID = 0;
    UInt32 delivered = 0;
    const auto classAddr = address(kAudioObjectPropertyClass);
    const auto baseAddr = address(kAudioObjectPropertyBaseClass);
    if (server.calls().GetPropertyData(server.driver(), object, 0, &classAddr, 0, nullptr, 4, &delivered, &classID) ==
        0) {
      const std::string name = className(classID);
      line = (name.empty() ? std::string("object") : name) + " " + std::to_string(object) + ", class " +
             fourccText(classID);
      if (server.calls().GetPropertyData(server.driver(), object, 0, &baseAddr, 0, nullptr, 4, &delivered, &baseID) ==
          0)
        line += ", base " + fourccText(baseID);
    }
    if (server.has(object, address(kAudioObjectPropertyName))) {
      const auto name = readFormatted(server, object, address(kAudioObjectPropertyName));
      if (name.status == 0) line += ": " + name.text;
    }
    return line;
  }

  // The name is padded to 26 columns after the four-character code so values line up. When the
  // settable query itself fails, its status is printed in place of the marker.
  void property(const std::string& indent, AudioObjectID object, const PropertyInfo& p, UInt32 scope,
                const FormattedValue& value) {
    bool settable = false;
    const OSStatus s = server.isSettable(object, address(p.selector, scope), settable);
    char label[64];
    std::snprintf(label, sizeof label, "%s %-26s", fourccText(p.selector).c_str(), p.name);
    out << indent << label << " " << value.text;
    if (s == 0 && settable) out << "  [settable]";
    if (s != 0) out << "  [settable? " << statusText(s) << "]";
    out << "\n";
  }

  void object(AudioObjectID object, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    // A repeat gets its headline and "(shown above)" and no recursion, which also ends any cycle
    // in the ownership lists.
    if (!shown.insert(object).second) {
      out << indent << headline(object) << " (shown above)\n";
      return;
    }
    out << indent << headline(object) << "\n";
    const std::string inner = indent + "    ";
    std::vector<std::pair<const PropertyInfo*, FormattedValue>> global;
    for (const auto& p : propertyCatalogue()) {
      if (!server.has(object, address(p.selector))) continue;
      const FormattedValue v = readFormatted(server, object, address(p.selector), uids);
      global.emplace_back(&p, v);
      property(inner, object, p, kScopeGlobal, v);
    }
    // Other scopes: what is present only there, or answers differently.
    for (UInt32 scope : {kScopeInput, kScopeOutput}) {
      bool titled = false;
      for (const auto& p : propertyCatalogue()) {
        if (!server.has(object, address(p.selector, scope))) continue;
        const FormattedValue v = readFormatted(server, object, address(p.selector, scope), uids);
        // A scoped value whose text matches the global value is skipped. A property with no global
        // value is always printed. The scope's title is printed once, before its first such
        // property.
        const auto g = std::find_if(global.begin(), global.end(), [&](const auto& e) { return e.first == &p; });
        if (g != global.end() && g->second.text == v.text) continue;
        if (!titled) {
          out << indent << "  in the " << (scope == kScopeInput ? "input" : "output") << " scope:\n";
          titled = true;
        }
        property(inner, object, p, scope, v);
      }
    }
    // Each level indents two more spaces, and properties sit four spaces inside their object's
    // headline.
    for (AudioObjectID child : children(object)) this->object(child, depth + 1);
  }

  // A property that is absent, refused or empty gives an empty list; the data is read as four-byte
  // IDs, and trailing bytes short of four are dropped.
  std::vector<AudioObjectID> list(AudioObjectID object, UInt32 selector) {
    if (!server.has(object, address(selector))) return {};
    std::vector<UInt8> bytes;
    if (server.data(object, address(selector), bytes) != 0) return {};
    std::vector<AudioObjectID> ids(bytes.size() / 4);
    if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
    return ids;
  }

  // The plug-in shows its boxes and devices, a device its streams and
  // controls; everything each object owns, each once, in list order.
  std::vector<AudioObjectID> children(AudioObjectID object) {
    std::vector<AudioObjectID> all;
    for (UInt32 selector :
         {kAudioPlugInPropertyBoxList, kAudioPlugInPropertyDeviceList, kAudioObjectPropertyOwnedObjects}) {
      // The box and device lists are asked only of the plug-in object; every object is asked for
      // the objects it owns. Each ID is kept once, at its first position.
      if (selector != kAudioObjectPropertyOwnedObjects && object != kAudioObjectPlugInObject) continue;
      for (AudioObjectID id : list(object, selector))
        if (std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
    }
    return all;
  }
};

}  // namespace

// Reads each box's UID and each device's UID through readFormatted. Only a value printed in
// quotes, which is a string, is kept, with the quotes stripped: "\"abc\"" gives abc. Failed reads,
// null values and duplicates are skipped, and a list that cannot be read is passed over.
std::vector<std::string> knownUIDs(const Server& server) {
  std::vector<std::string> uids;
  const auto add = [&](AudioObjectID object, UInt32 selector) {
    const auto uid = readFormatted(server, object, address(selector));
    if (uid.status != 0 || uid.text.size() < 2 || uid.text.front() != '"') return;
    const std::string text = uid.text.substr(1, uid.text.size() - 2);
    if (std::find(uids.begin(), uids.end(), text) == uids.end()) uids.push_back(text);
  };
  std::vector<UInt8> bytes;
  for (UInt32 selector : {kAudioPlugInPropertyBoxList, kAudioPlugInPropertyDeviceList}) {
    if (server.data(kAudioObjectPlugInObject, address(selector), bytes) != 0) continue;
    for (size_t i = 0; i < bytes.size() / 4; ++i)
      add(at<UInt32>(bytes, i),
          selector == kAudioPlugInPropertyBoxList ? kAudioBoxPropertyBoxUID : kAudioDevicePropertyDeviceUID);
  }
  return uids;
}

void inspect(const Server& server, std::ostream& out) {
  // The UIDs are gathered before printing starts, so the translation properties can be shown along
  // the way.
  Inspector inspector{server, out, knownUIDs(server), {}};
  out << "bundle " << server.info().path << " (" << server.info().identifier << ", version "
      << (server.info().version.empty() ? "?" : server.info().version) << ")\n";
  inspector.object(kAudioObjectPlugInObject, 0);
  std::vector<UInt8> devices;
  // The hint appears only when the device list was read and is empty; a refused read prints
  // nothing.
  if (server.data(kAudioObjectPlugInObject, address(kAudioPlugInPropertyDeviceList), devices) == 0 && devices.empty())
    out << "(the plug-in lists no devices: its box is not acquired; 'bxon' of the box set to 1 acquires it)\n";
}

}  // namespace veyra::halhost
