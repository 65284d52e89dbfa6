// What the server knows about the properties of audio objects: for every
// selector of the object model, a readable name and the format of its
// data, so that values can be shown and parsed; and who owns a reference
// that a property hands out.
//
// The audio object model has no "list your properties" query, so an
// inspector asks HasProperty for every selector it knows.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cf_values.hpp"

namespace veyra::halhost {

class Server;

enum class Format {
  Number,            // UInt32
  Flag,              // UInt32, 0 or 1
  Code,              // UInt32 four-character code (class, scope, transport, terminal)
  Object,            // AudioObjectID
  ObjectList,        // AudioObjectID[]
  Numbers,           // UInt32[]
  String,            // CFStringRef
  URL,               // CFURLRef
  Float32,           // Float32
  Decibels,          // Float32 in dB
  SampleRate,        // Float64 in Hz
  Ranges,            // AudioValueRange[]
  DecibelRange,      // one AudioValueRange in dB
  StreamFormat,      // AudioStreamBasicDescription
  StreamFormats,     // AudioStreamRangedDescription[]
  ChannelLayout,     // AudioChannelLayout
  TranslateUID,      // AudioObjectID for a UID given as a CFStringRef qualifier
  ItemName,          // CFStringRef for an item ID given as a UInt32 qualifier
  ScalarToDecibels,  // Float32 converted in place
  DecibelsToScalar,  // Float32 converted in place
};

struct PropertyInfo {
  UInt32 selector;
  const char* name;
  Format format;
};

// Every selector the server knows, in the order an inspector shows them.
const std::vector<PropertyInfo>& propertyCatalogue();
// Null for a selector the server does not know.
const PropertyInfo* findProperty(UInt32 selector);

// A readable name for a class ID ("device"), or "" when unknown.
std::string className(UInt32 classID);

// Reads and formats one property; on a refusal the text is the status.
// uids: the UIDs to translate for the two UID translations.
struct FormattedValue {
  OSStatus status = 0;
  std::string text;
};
FormattedValue readFormatted(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
                             const std::vector<std::string>& uids = {});

// Turns text into the bytes of a write for the property's format; the
// current value is consulted where the text names only part of it (a
// stream format given by its sample rate). Throws std::invalid_argument.
struct WriteValue {
  std::vector<UInt8> bytes;
};
WriteValue parseWrite(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr,
                      const std::string& text);

// The UIDs of the listed boxes and devices, for the UID translations.
std::vector<std::string> knownUIDs(const Server& server);

// The whole object tree, every property in every scope, as text.
void inspect(const Server& server, std::ostream& out);

}  // namespace veyra::halhost
