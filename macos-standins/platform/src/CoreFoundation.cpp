// CoreFoundation subset: reference-counted objects with readable counts,
// UTF-8 strings, booleans, numbers, UUIDs, file URLs and bundles found from
// the shared objects mapped into the process; data, arrays, dictionaries and
// property lists read from XML or binary (libplist underneath); the UTF-16
// view of strings, their normalisation forms and composed character
// sequences (ICU underneath).

#include <CoreFoundation/CoreFoundation.h>
#include <link.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <plist/plist.h>
#include <standin/control.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Type codes that each GetTypeID call returns and that CFEqual and as() compare; every object
// stores one of these in its type field, and no two kinds share a code.
enum TypeID : CFTypeID {
  kStringType = 7,
  kDictionaryType = 18,
  kArrayType = 19,
  kDataType = 20,
  kDateType = 42,
  kErrorType = 43,
  // Property-list values the subset keeps without an interface (keyed
  // archiver UIDs).
  kOtherType = 44,
  kBooleanType = 21,
  kNumberType = 22,
  kUUIDType = 29,
  kURLType = 30,
  kBundleType = 31,
};

// Counts objects built without the immortal flag that are not yet destroyed;
// standin_cf_live_objects reads it, so a test can tell whether every object it was handed got
// released.
std::atomic<long> gLiveObjects{0};

// Stops the process on misuse of the interface, such as a null reference, a call on a value of the
// wrong kind or an index outside a string or array.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "CoreFoundation stand-in: %s\n", what);
  std::abort();
}

// Every object starts with one reference. Immortal objects (constant strings,
// the two booleans, constant UUIDs, bundles) are never freed, whatever is
// released, but their retains and releases are still counted so that tests
// can see them.
struct Object {
  // Immortal objects stay out of the live count, so constants made once per process do not show up
  // as leaks in standin_cf_live_objects.
  explicit Object(CFTypeID t, bool immortal = false) : type(t), immortal(immortal) {
    if (!immortal) gLiveObjects.fetch_add(1, std::memory_order_relaxed);
  }
  virtual ~Object() {
    if (!immortal) gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Retains add relaxed and releases subtract acquire-release; the count may go below one for an
  // immortal object, which is never deleted.
  std::atomic<long> refs{1};
  const CFTypeID type;
  const bool immortal;
};

// UTF-8 inside; lengths and indexes are counted in UTF-16 units, as the
// platform counts them.
struct String final : Object {
  // isMutable is set only by CFStringCreateMutableCopy and by property lists read with mutable
  // leaves; CFStringNormalize refuses strings without it.
  String(std::string t, bool immortal, bool isMutable = false)
      : Object(kStringType, immortal), text(std::move(t)), isMutable(isMutable) {}
  std::string text;  // changed only through a mutable string's calls
  const bool isMutable;
};

// Raw bytes kept in a std::string, so embedded zero bytes survive and CFDataGetBytePtr can point
// into the same storage.
struct Data final : Object {
  Data(std::string b, bool isMutable) : Object(kDataType), bytes(std::move(b)), isMutable(isMutable) {}
  std::string bytes;
  const bool isMutable;
};

// Containers hold one reference to each of their values (and keys).
struct Array final : Object {
  Array() : Object(kArrayType) {}
  ~Array() override;
  std::vector<CFTypeRef> items;
};

// A vector of pairs rather than a map: CFDictionaryGetValue scans it in order with CFEqual, so
// lookup is linear and the first equal key wins.
struct Dictionary final : Object {
  Dictionary() : Object(kDictionaryType) {}
  ~Dictionary() override;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

struct Date final : Object {
  explicit Date(double s) : Object(kDateType), seconds(s) {}
  const double seconds;  // since 2001-01-01 00:00:00 UTC
};

// Any property-list node kind fromNode does not convert becomes one of these, with no way to read
// its content.
struct Other final : Object {
  Other() : Object(kOtherType) {}
};

// The domain is not stored; CFErrorGetDomain returns the same Cocoa domain for every error.
struct Error final : Object {
  Error(CFIndex c, std::string d) : Object(kErrorType), code(c), description(std::move(d)) {}
  const CFIndex code;
  const std::string description;
};

// Immortal, so the two shared booleans survive any number of releases.
struct BooleanObj final : Object {
  explicit BooleanObj(bool v) : Object(kBooleanType, true), value(v) {}
  const bool value;
};

// Both forms are stored: an integer number also keeps its value as a double, and a float keeps its
// truncated integer, so CFNumberGetValue can answer in either type.
struct Number final : Object {
  Number(bool f, SInt64 i, Float64 d) : Object(kNumberType), isFloat(f), integer(i), real(d) {}
  const bool isFloat;
  const SInt64 integer;
  const Float64 real;
};

// Immortal only when interned by CFUUIDGetConstantUUIDWithBytes; UUIDs made from bytes or text are
// ordinary objects.
struct UUID final : Object {
  UUID(CFUUIDBytes b, bool immortal) : Object(kUUIDType, immortal), bytes(b) {}
  const CFUUIDBytes bytes;
};

// Holds a plain file-system path, not a URL string; CFURLGetFileSystemRepresentation copies it out
// unchanged.
struct URL final : Object {
  explicit URL(std::string p) : Object(kURLType), path(std::move(p)) {}
  const std::string path;
};

// Always immortal: bundlesByRoot keeps each one for the life of the process, so callers get it
// without a reference of their own.
struct Bundle final : Object {
  explicit Bundle(std::string r) : Object(kBundleType, true), root(std::move(r)) {}
  const std::string root;                 // the .driver (or other bundle) folder
  std::map<std::string, CFTypeRef> info;  // Info.plist values this bundle owns
};

// A null reference is fatal here, so every call that goes through object() or as() stops the
// process on null rather than returning.
Object* object(CFTypeRef cf) {
  if (cf == nullptr) fatal("null object reference");
  return const_cast<Object*>(static_cast<const Object*>(cf));
}

// Gives null when the object is of another kind (the caller decides whether that is fatal), but a
// null reference still aborts in object().
template <typename T>
const T* as(CFTypeRef cf, CFTypeID type) {
  const Object* o = object(cf);
  return o->type == type ? static_cast<const T*>(o) : nullptr;
}

// Accepts only well-formed UTF-8: no stray continuation bytes, no truncated sequences, no overlong
// forms, no surrogate code points and nothing above U+10FFFF.
bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra bytes after the lead byte, so the last of them sits at i + extra,
    // which must lie inside the string.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point each length may carry; for example C0 80 decodes to 0, below the 0x80
    // minimum for two bytes, so the overlong form is refused.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Guards the three tables below and reading a bundle's info map.
std::mutex gTablesMutex;

std::map<std::string, String*>& constantStrings() {
  // Allocated once and never destroyed, so the table stays usable even from code that runs while
  // static objects are being torn down at exit.
  static auto* table = new std::map<std::string, String*>;
  return *table;
}

std::map<std::string, UUID*>& constantUUIDs() {
  static auto* table = new std::map<std::string, UUID*>;
  return *table;
}

std::map<std::string, Bundle*>& bundlesByRoot() {
  static auto* table = new std::map<std::string, Bundle*>;
  return *table;
}

// The sixteen raw bytes taken as a string key, so two constant UUIDs with the same bytes map to
// one entry.
std::string uuidKey(const CFUUIDBytes& b) { return std::string(reinterpret_cast<const char*>(&b), sizeof b); }

// ---- bundles -------------------------------------------------------------------

CFTypeRef infoValue(plist_t node) {
  // Converts one Info.plist value into a new object; any node kind outside the three cases is
  // dropped and its key left out of the bundle.
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      CFTypeRef value = text ? CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8) : nullptr;
      std::free(text);
      return value;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      // The shared booleans are immortal, so handing them out without a retain still leaves the
      // map's reference valid.
      return b ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // An unsigned value above INT64_MAX keeps its bits and reads back as negative.
      const auto i = static_cast<SInt64>(v);
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
    }
    default:
      return nullptr;  // the subset keeps scalar values only
  }
}

// Reads Contents/Info.plist of a bundle folder; an unreadable or malformed
// list gives no bundle.
Bundle* loadBundle(const std::string& root) {
  // Reads the whole file as bytes; plist_from_memory then decides between XML and binary.
  std::ifstream in(root + "/Contents/Info.plist", std::ios::binary);
  if (!in) return nullptr;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t dict = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &dict);
  // A null root means the bytes parsed as no list; a root that is not a dictionary is freed and
  // refused.
  if (dict == nullptr) return nullptr;
  if (plist_get_node_type(dict) != PLIST_DICT) {
    plist_free(dict);
    return nullptr;
  }
  auto* bundle = new Bundle(root);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  // The loop ends when the iterator gives a null key; each key string comes back allocated and is
  // freed after it has been copied into the map.
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    if (key == nullptr) break;
    if (CFTypeRef v = infoValue(value)) bundle->info[key] = v;
    std::free(key);
  }
  std::free(it);
  plist_free(dict);
  return bundle;
}

// Called once per shared object loaded in the process; for a path like
// /x/A.driver/Contents/MacOS/A it records /x/A.driver, and returning 0 keeps the walk going.
int collectBundleRoot(struct dl_phdr_info* info, size_t, void* data) {
  auto* roots = static_cast<std::vector<std::string>*>(data);
  const std::string path = info->dlpi_name ? info->dlpi_name : "";
  const auto at = path.rfind("/Contents/MacOS/");
  if (at != std::string::npos) roots->push_back(path.substr(0, at));
  return 0;
}

}  // namespace

extern "C" {

// ---- reference counting -------------------------------------------------------

CFTypeRef CFRetain(CFTypeRef cf) {
  object(cf)->refs.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

// Only the drop from one to zero deletes, and only for mortal objects; the acquire-release order
// makes other threads' writes to the object visible before the delete runs.
void CFRelease(CFTypeRef cf) {
  Object* o = object(cf);
  const long before = o->refs.fetch_sub(1, std::memory_order_acq_rel);
  // A constant survives any number of releases, as on macOS, where the
  // server releases every object a property hands it, constants included.
  if (before == 1 && !o->immortal) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return object(cf)->refs.load(std::memory_order_relaxed); }

CFTypeID CFGetTypeID(CFTypeRef cf) { return object(cf)->type; }

// Same pointer is equal at once; different kinds are never equal, and kinds without a case here
// (booleans, errors, bundles, Other) are equal only to themselves.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  const Object* x = object(a);
  const Object* y = object(b);
  if (x->type != y->type) return false;
  switch (x->type) {
    case kStringType:
      return static_cast<const String*>(x)->text == static_cast<const String*>(y)->text;
    case kNumberType: {
      const auto* m = static_cast<const Number*>(x);
      const auto* n = static_cast<const Number*>(y);
      // If either side is a float the doubles are compared, so the integer 3 equals the float 3.0;
      // two integers compare exactly as 64-bit values.
      return m->isFloat || n->isFloat ? m->real == n->real : m->integer == n->integer;
    }
    case kUUIDType:
      return std::memcmp(&static_cast<const UUID*>(x)->bytes, &static_cast<const UUID*>(y)->bytes,
                         sizeof(CFUUIDBytes)) == 0;
    case kURLType:
      return static_cast<const URL*>(x)->path == static_cast<const URL*>(y)->path;
    case kDataType:
      return static_cast<const Data*>(x)->bytes == static_cast<const Data*>(y)->bytes;
    case kArrayType: {
      const auto& m = static_cast<const Array*>(x)->items;
      const auto& n = static_cast<const Array*>(y)->items;
      if (m.size() != n.size()) return false;
      for (size_t i = 0; i < m.size(); ++i)
        if (!CFEqual(m[i], n[i])) return false;
      return true;
    }
    case kDictionaryType: {
      const auto* m = static_cast<const Dictionary*>(x);
      const auto* n = static_cast<const Dictionary*>(y);
      if (m->entries.size() != n->entries.size()) return false;
      // Sizes match, so every key of one found with an equal value in the other means the two are
      // equal; the lookup compares keys with CFEqual.
      for (const auto& [key, value] : m->entries) {
        const void* other = CFDictionaryGetValue(reinterpret_cast<CFDictionaryRef>(n), key);
        if (other == nullptr || !CFEqual(value, other)) return false;
      }
      return true;
    }
    case kDateType:
      return static_cast<const Date*>(x)->seconds == static_cast<const Date*>(y)->seconds;
    default:
      return false;
  }
}

// ---- strings ------------------------------------------------------------------------

CFTypeID CFStringGetTypeID(void) { return kStringType; }

// Gives null for a null pointer, for any encoding but UTF-8, and for bytes that are not valid
// UTF-8; the text ends at the first zero byte.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  std::string text(cStr);
  if (!validUTF8(text)) return nullptr;
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(new String(std::move(text), false)));
}

// Interns by text: each call with the same characters gets the same immortal object, created on
// first use under the table lock.
CFStringRef __CFStringMakeConstantString(const char* cStr) {
  std::lock_guard lock(gTablesMutex);
  auto& table = constantStrings();
  auto it = table.find(cStr);
  if (it == table.end()) it = table.emplace(cStr, new String(cStr, true)).first;
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(it->second));
}

// Compares the UTF-8 bytes, which orders by code point; the flags are ignored, so no case-folding
// or other option takes effect.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags) {
  const auto* x = as<String>(a, kStringType);
  const auto* y = as<String>(b, kStringType);
  if (x == nullptr || y == nullptr) fatal("CFStringCompare on a value that is not a string");
  const int c = x->text.compare(y->text);
  return c < 0 ? kCFCompareLessThan : c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// The buffer must hold the text and its terminating zero: "abc" needs a bufferSize of 4, and 3
// gives false with nothing written.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const auto* str = as<String>(s, kStringType);
  if (str == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return false;
  if (bufferSize < 0 || str->text.size() + 1 > static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, str->text.c_str(), str->text.size() + 1);
  return true;
}

// Counts each byte that is not a continuation byte as one unit, and a four-byte lead as two; for
// "a😀" that is 1 + 2 = 3.
CFIndex CFStringGetLength(CFStringRef s) {
  const auto* str = as<String>(s, kStringType);
  if (str == nullptr) return 0;
  CFIndex units = 0;  // UTF-16 code units, as the platform counts them
  for (size_t i = 0; i < str->text.size(); ++i) {
    const auto c = static_cast<unsigned char>(str->text[i]);
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// ---- booleans and numbers -------------------------------------------------------------

const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(static_cast<Object*>(new BooleanObj(true)));
// Both booleans are built during static initialisation and are immortal, so callers may retain and
// release them freely.
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(static_cast<Object*>(new BooleanObj(false)));

CFTypeID CFBooleanGetTypeID(void) { return kBooleanType; }

// Any value that is not a boolean reads as false.
Boolean CFBooleanGetValue(CFBooleanRef b) {
  const auto* v = as<BooleanObj>(b, kBooleanType);
  return v != nullptr && v->value;
}

CFTypeID CFNumberGetTypeID(void) { return kNumberType; }

// Only the 32-bit and 64-bit signed types and the 64-bit float are known; any other type gives
// null. The value is copied with memcpy, so valuePtr needs no particular alignment.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  Number* n = nullptr;
  switch (type) {
    case kCFNumberSInt32Type: {
      SInt32 v;
      std::memcpy(&v, valuePtr, sizeof v);
      n = new Number(false, v, static_cast<Float64>(v));
      break;
    }
    case kCFNumberSInt64Type: {
      SInt64 v;
      std::memcpy(&v, valuePtr, sizeof v);
      n = new Number(false, v, static_cast<Float64>(v));
      break;
    }
    case kCFNumberFloat64Type: {
      Float64 v;
      std::memcpy(&v, valuePtr, sizeof v);
      n = new Number(true, static_cast<SInt64>(v), v);
      break;
    }
    default:
      return nullptr;
  }
  return reinterpret_cast<CFNumberRef>(static_cast<Object*>(n));
}

// Converts to the asked type; false when the value had to be changed to fit.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const auto* n = as<Number>(number, kNumberType);
  if (n == nullptr || valuePtr == nullptr) return false;
  switch (type) {
    case kCFNumberSInt32Type: {
      const SInt64 wide = n->integer;
      const auto v = static_cast<SInt32>(wide);
      std::memcpy(valuePtr, &v, sizeof v);
      return !n->isFloat && v == wide;
    }
    case kCFNumberSInt64Type: {
      const SInt64 v = n->integer;
      std::memcpy(valuePtr, &v, sizeof v);
      return !n->isFloat;
    }
    case kCFNumberFloat64Type: {
      const Float64 v = n->real;
      std::memcpy(valuePtr, &v, sizeof v);
      return true;
    }
    default:
      return false;
  }
}

// ---- UUIDs --------------------------------------------------------------------------------

CFTypeID CFUUIDGetTypeID(void) { return kUUIDType; }

// Builds a fresh mortal UUID on every call, even for bytes already interned as a constant.
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return reinterpret_cast<CFUUIDRef>(static_cast<Object*>(new UUID(bytes, false)));
}

// Reads hex digit pairs into bytes, skipping hyphens wherever they appear; more than 32 digits, an
// odd count or any other character gives null.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidText) {
  const auto* s = as<String>(uuidText, kStringType);
  if (s == nullptr) return nullptr;
  UInt8 raw[16];
  size_t n = 0;
  int half = -1;
  for (char c : s->text) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return nullptr;
    if (half < 0) {
      half = v;
    } else {
      if (n == 16) return nullptr;
      raw[n++] = static_cast<UInt8>(half * 16 + v);
      half = -1;
    }
  }
  if (n != 16 || half >= 0) return nullptr;
  CFUUIDBytes bytes;
  std::memcpy(&bytes, raw, sizeof bytes);
  return CFUUIDCreateFromUUIDBytes(nullptr, bytes);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const auto* u = as<UUID>(uuid, kUUIDType);
  if (u == nullptr) fatal("CFUUIDGetUUIDBytes on a value that is not a UUID");
  return u->bytes;
}

// Interns by bytes: the same sixteen bytes always give the same immortal object.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
  const CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::lock_guard lock(gTablesMutex);
  auto& table = constantUUIDs();
  const std::string key = uuidKey(bytes);
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(key, new UUID(bytes, true)).first;
  return reinterpret_cast<CFUUIDRef>(static_cast<Object*>(it->second));
}

// ---- URLs ------------------------------------------------------------------------------------

CFTypeID CFURLGetTypeID(void) { return kURLType; }

// The resolve flag is ignored; the stored path is copied with its terminating zero, so maxBufLen
// must exceed the path length by at least one.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  const auto* u = as<URL>(url, kURLType);
  if (u == nullptr || buffer == nullptr) return false;
  if (maxBufLen < 0 || u->path.size() + 1 > static_cast<size_t>(maxBufLen)) return false;
  std::memcpy(buffer, u->path.c_str(), u->path.size() + 1);
  return true;
}

// ---- bundles -----------------------------------------------------------------------------------

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
  // Scans the shared objects now loaded, so a bundle is found only while its executable is mapped
  // into the process.
  const auto* wanted = as<String>(bundleID, kStringType);
  if (wanted == nullptr) return nullptr;
  std::vector<std::string> roots;
  dl_iterate_phdr(collectBundleRoot, &roots);

  std::lock_guard lock(gTablesMutex);
  auto& known = bundlesByRoot();
  // Roots are tried in the loader's order and the first bundle whose CFBundleIdentifier string
  // matches is returned; a root whose Info.plist fails to load is not cached and is read again
  // next call.
  for (const auto& root : roots) {
    auto it = known.find(root);
    if (it == known.end()) {
      Bundle* b = loadBundle(root);
      if (b == nullptr) continue;
      it = known.emplace(root, b).first;
    }
    const auto id = it->second->info.find("CFBundleIdentifier");
    if (id == it->second->info.end()) continue;
    const auto* idText = as<String>(id->second, kStringType);
    if (idText != nullptr && idText->text == wanted->text)
      return reinterpret_cast<CFBundleRef>(static_cast<Object*>(it->second));
  }
  return nullptr;
}

// The value stays owned by the bundle's map and is returned without a retain; non-scalar
// Info.plist keys were dropped at load and read as null here.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  const auto* b = as<Bundle>(bundle, kBundleType);
  const auto* k = as<String>(key, kStringType);
  if (b == nullptr || k == nullptr) return nullptr;
  std::lock_guard lock(gTablesMutex);
  const auto it = b->info.find(k->text);
  return it == b->info.end() ? nullptr : it->second;
}

// Builds root/Contents/Resources/[sub/]name[.type]: root /x/A.driver, name icon and type png give
// /x/A.driver/Contents/Resources/icon.png, returned only when that is a regular file.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName) {
  const auto* b = as<Bundle>(bundle, kBundleType);
  const auto* name = resourceName ? as<String>(resourceName, kStringType) : nullptr;
  if (b == nullptr || name == nullptr) return nullptr;
  std::string path = b->root + "/Contents/Resources/";
  if (subDirName != nullptr) {
    const auto* sub = as<String>(subDirName, kStringType);
    if (sub == nullptr) return nullptr;
    path += sub->text + "/";
  }
  path += name->text;
  if (resourceType != nullptr) {
    const auto* type = as<String>(resourceType, kStringType);
    if (type == nullptr) return nullptr;
    path += "." + type->text;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return reinterpret_cast<CFURLRef>(static_cast<Object*>(new URL(path)));
}

// ---- test controls --------------------------------------------------------------------------

long standin_cf_live_objects(void) { return gLiveObjects.load(std::memory_order_relaxed); }

// Returns 1 for objects created as immortal (constant strings and UUIDs, booleans, bundles), whose
// releases never free them.
int standin_cf_is_constant(const void* cf) { return object(cf)->immortal ? 1 : 0; }

}  // extern "C"

// ---- data, collections, property lists and text rules ------------------------------

namespace {

// Each item was stored with one reference of its own, handed over by fromNode, so the array
// releases it exactly once.
Array::~Array() {
  for (CFTypeRef item : items) CFRelease(item);
}

Dictionary::~Dictionary() {
  for (const auto& [key, value] : entries) {
    CFRelease(key);
    CFRelease(value);
  }
}

// Converts an object pointer to the generic reference type without changing its count.
CFTypeRef ref(Object* o) { return o; }

// A new object as the reference type of the call that hands it out.
template <typename R>
R handOut(Object* o) {
  return reinterpret_cast<R>(o);
}

// Unlike as(), a value of the wrong kind is fatal here, with the calling function's name in the
// message.
const String* stringOf(CFTypeRef cf, const char* call) {
  const auto* s = as<String>(cf, kStringType);
  if (s == nullptr) fatal((std::string(call) + " on a value that is not a string").c_str());
  return s;
}

// The UTF-16 view of a string, through which indexes and ranges are counted.
icu::UnicodeString utf16(const String* s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s->text.data(), static_cast<int32_t>(s->text.size())));
}

// ---- property lists --------------------------------------------------------------------

// A property-list node as a new object (+1), or nothing when the list holds
// what the platform would refuse (a string that is not valid UTF-8).
CFTypeRef fromNode(plist_t node, CFOptionFlags options) {
  // On any failure the partly built container is released, which also releases every value it
  // already holds, and null goes up to the caller, so one bad string refuses the whole list.
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      auto* dict = new Dictionary;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (key == nullptr) break;
        std::string keyText(key);
        std::free(key);
        CFTypeRef value = fromNode(item, options);
        // A key that is not valid UTF-8 refuses the list just as a bad value does; the value
        // already built is released first.
        if (value == nullptr || !validUTF8(keyText)) {
          if (value != nullptr) CFRelease(value);
          std::free(it);
          CFRelease(ref(dict));
          return nullptr;
        }
        dict->entries.emplace_back(ref(new String(std::move(keyText), false)), value);
      }
      std::free(it);
      return ref(dict);
    }
    case PLIST_ARRAY: {
      auto* array = new Array;
      const uint32_t count = plist_array_get_size(node);
      for (uint32_t i = 0; i < count; ++i) {
        CFTypeRef value = fromNode(plist_array_get_item(node, i), options);
        if (value == nullptr) {
          CFRelease(ref(array));
          return nullptr;
        }
        array->items.push_back(value);
      }
      return ref(array);
    }
    case PLIST_STRING: {
      // By pointer and length: a binary list may hold a NUL inside a string.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      std::string value = text ? std::string(text, static_cast<size_t>(length)) : std::string();
      if (!validUTF8(value)) return nullptr;
      // Only strings and data become mutable, and only with the containers-and-leaves option;
      // arrays and dictionaries carry no mutable flag.
      return ref(new String(std::move(value), false, options == kCFPropertyListMutableContainersAndLeaves));
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      // The shared boolean gets an extra reference, so the container's later release balances it.
      return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case PLIST_UINT: {
      // Signed integers are kept in their two's complement bits.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      const auto i = static_cast<SInt64>(v);
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      std::string value = bytes ? std::string(bytes, static_cast<size_t>(length)) : std::string();
      std::free(bytes);
      return ref(new Data(std::move(value), options == kCFPropertyListMutableContainersAndLeaves));
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Seconds and microseconds joined into one double: 10 seconds and 500000 microseconds give
      // 10.5.
      return ref(new Date(sec + usec / 1e6));
    }
    default:
      return ref(new Other);
  }
}

// The only error the list reader produces: the corrupt-data code with a fixed description, in the
// domain CFErrorGetDomain always reports.
CFErrorRef corruptListError() {
  return handOut<CFErrorRef>(new Error(kCFPropertyListReadCorruptError,
                                       "The data couldn\u2019t be read because it isn\u2019t in the correct format."));
}

// Whether the bytes start as an XML document (after a UTF-8 byte order mark
// and blanks): the only text format this stand-in reads.
bool looksLikeXml(const std::string& bytes) {
  // Skips a UTF-8 byte order mark, then blanks; strchr also matches the terminating zero, so the
  // extra test stops an embedded zero byte from counting as a blank.
  size_t i = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < bytes.size() && std::strchr(" \t\r\n", bytes[i]) != nullptr && bytes[i] != '\0') ++i;
  return i < bytes.size() && bytes[i] == '<';
}

// Returns a new iterator that the caller owns and must delete; missing ICU break rules are fatal.
icu::BreakIterator* characterBreaks() {
  UErrorCode status = U_ZERO_ERROR;
  auto* breaks = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
  if (U_FAILURE(status) || breaks == nullptr) fatal("ICU has no character break rules");
  return breaks;
}

}  // namespace

extern "C" {

// Interned during static initialisation; constantStrings() builds its table on first use, so this
// works before any other code in the file has run.
const CFStringRef kCFErrorDomainCocoa = __CFStringMakeConstantString("NSCocoaErrorDomain");

// ---- data ---------------------------------------------------------------------------------

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  // Zero length with a null pointer is allowed and gives empty data; the bytes are copied, so the
  // caller's buffer may be freed afterwards.
  if (length < 0 || (bytes == nullptr && length > 0)) fatal("CFDataCreate with a negative length or no bytes");
  const auto* p = reinterpret_cast<const char*>(bytes);
  return handOut<CFDataRef>(new Data(length > 0 ? std::string(p, length) : std::string(), false));
}

// The capacity is checked for sign only and does not limit the data's size.
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
  if (capacity < 0) fatal("CFDataCreateMutable with a negative capacity");
  return handOut<CFMutableDataRef>(new Data(std::string(), true));
}

CFIndex CFDataGetLength(CFDataRef theData) {
  const auto* d = as<Data>(theData, kDataType);
  if (d == nullptr) fatal("CFDataGetLength on a value that is not data");
  return static_cast<CFIndex>(d->bytes.size());
}

// Points into the object's own storage; it stays valid while the object lives and its bytes are
// unchanged.
const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  const auto* d = as<Data>(theData, kDataType);
  if (d == nullptr) fatal("CFDataGetBytePtr on a value that is not data");
  return reinterpret_cast<const UInt8*>(d->bytes.data());
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  const auto* n = as<Number>(number, kNumberType);
  if (n == nullptr) fatal("CFNumberIsFloatType on a value that is not a number");
  return n->isFloat;
}

// ---- arrays and dictionaries -----------------------------------------------------------

CFTypeID CFArrayGetTypeID(void) { return kArrayType; }

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  const auto* a = as<Array>(theArray, kArrayType);
  if (a == nullptr) fatal("CFArrayGetCount on a value that is not an array");
  return static_cast<CFIndex>(a->items.size());
}

// The value is returned without a retain; the array keeps its reference.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const auto* a = as<Array>(theArray, kArrayType);
  if (a == nullptr) fatal("CFArrayGetValueAtIndex on a value that is not an array");
  // Apple: the index must lie within the array; outside it is undefined.
  if (idx < 0 || static_cast<size_t>(idx) >= a->items.size()) fatal("CFArrayGetValueAtIndex outside the array");
  return a->items[static_cast<size_t>(idx)];
}

CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryType; }

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  const auto* d = as<Dictionary>(theDict, kDictionaryType);
  if (d == nullptr) fatal("CFDictionaryGetCount on a value that is not a dictionary");
  return static_cast<CFIndex>(d->entries.size());
}

// A linear scan comparing keys with CFEqual, so a null key is fatal rather than a miss, and a key
// of another kind simply never matches.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const auto* d = as<Dictionary>(theDict, kDictionaryType);
  if (d == nullptr) fatal("CFDictionaryGetValue on a value that is not a dictionary");
  for (const auto& [k, v] : d->entries)
    if (CFEqual(k, key)) return v;
  return nullptr;
}

// ---- property lists ----------------------------------------------------------------------

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
  const auto* d = as<Data>(data, kDataType);
  if (d == nullptr) fatal("CFPropertyListCreateWithData on a value that is not data");
  // Options above the containers-and-leaves value are fatal; immutable and mutable-containers
  // lists both build immutable leaves.
  if (options > kCFPropertyListMutableContainersAndLeaves) fatal("CFPropertyListCreateWithData: unknown options");
  if (error != nullptr) *error = nullptr;
  const std::string& bytes = d->bytes;
  // libplist takes a 32-bit size, so larger data is parsed neither as binary nor as XML and ends
  // in the corrupt-list error.
  const bool binary =
      bytes.size() <= UINT32_MAX && plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
  plist_t root = nullptr;
  if (binary)
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  else if (bytes.size() <= UINT32_MAX && looksLikeXml(bytes))
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  CFTypeRef list = nullptr;
  if (root != nullptr) {
    list = fromNode(root, options);
    plist_free(root);
  }
  // No root (unreadable or neither format) or a refused node gives the same corrupt error; format
  // is written only on success.
  if (list == nullptr) {
    if (error != nullptr) *error = corruptListError();
    return nullptr;
  }
  if (format != nullptr) *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
  return list;
}

// ---- errors ---------------------------------------------------------------------------------

CFTypeID CFErrorGetTypeID(void) { return kErrorType; }

CFStringRef CFErrorGetDomain(CFErrorRef err) {
  if (as<Error>(err, kErrorType) == nullptr) fatal("CFErrorGetDomain on a value that is not an error");
  return kCFErrorDomainCocoa;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  const auto* e = as<Error>(err, kErrorType);
  if (e == nullptr) fatal("CFErrorGetCode on a value that is not an error");
  return e->code;
}

// Returns a new string (+1) holding the stored description.
CFStringRef CFErrorCopyDescription(CFErrorRef err) {
  const auto* e = as<Error>(err, kErrorType);
  if (e == nullptr) fatal("CFErrorCopyDescription on a value that is not an error");
  return handOut<CFStringRef>(new String(e->description, false));
}

// ---- strings: bytes, normalisation, composed characters ---------------------------

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
  // Any encoding but UTF-8 stops the process, unlike CFStringCreateWithCString, which returns
  // null.
  if (encoding != kCFStringEncodingUTF8) fatal("CFStringCreateWithBytes: the stand-in reads UTF-8 only");
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) fatal("CFStringCreateWithBytes with no bytes");
  std::string text = numBytes > 0 ? std::string(reinterpret_cast<const char*>(bytes), numBytes) : std::string();
  // An external representation may start with a byte order mark, which is
  // not part of the text; otherwise U+FEFF is a character like any other.
  if (isExternalRepresentation && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!validUTF8(text)) return nullptr;
  return handOut<CFStringRef>(new String(std::move(text), false));
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex maxLength, CFStringRef theString) {
  const auto* s = stringOf(theString, "CFStringCreateMutableCopy");
  // A maxLength of zero means no limit; otherwise the length is counted in UTF-16 units, so "a😀"
  // (3 units) fails a maxLength of 2.
  if (maxLength < 0 || (maxLength > 0 && CFStringGetLength(theString) > maxLength))
    fatal("CFStringCreateMutableCopy: the string is longer than maxLength");
  return handOut<CFMutableStringRef>(new String(s->text, false, true));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8) fatal("CFStringGetMaximumSizeForEncoding: the stand-in knows UTF-8 only");
  // Two units forming a surrogate pair come to 4 bytes, under the 6 this allows; a length of 2
  // gives 6.
  return length * 3;  // a UTF-16 unit takes at most three bytes of UTF-8
}

// Converts whole characters of the range until one does not fit the buffer or
// cannot be encoded (half of a surrogate pair); the count is in UTF-16 units.
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
  const auto* s = stringOf(theString, "CFStringGetBytes");
  if (encoding != kCFStringEncodingUTF8) fatal("CFStringGetBytes: the stand-in writes UTF-8 only");
  if (isExternalRepresentation) fatal("CFStringGetBytes: the stand-in writes no byte order mark");
  const icu::UnicodeString units = utf16(s);
  // Range checks use UTF-16 units; a range past the end is fatal instead of giving a partial
  // result.
  if (range.location < 0 || range.length < 0 || range.location + range.length > units.length())
    fatal("CFStringGetBytes: the range lies outside the string (undefined behaviour)");
  CFIndex used = 0;
  CFIndex i = range.location;
  const CFIndex end = range.location + range.length;
  while (i < end) {
    UChar32 c = units.charAt(static_cast<int32_t>(i));
    CFIndex width = 1;
    // A lead unit joins its trail only when both lie inside the range: for "a😀" the range {0,2}
    // ends between the halves, so the lead is converted alone as a lone surrogate.
    if (U16_IS_LEAD(c) && i + 1 < end && U16_IS_TRAIL(units.charAt(static_cast<int32_t>(i + 1)))) {
      c = U16_GET_SUPPLEMENTARY(c, units.charAt(static_cast<int32_t>(i + 1)));
      width = 2;
    }
    char encoded[4];
    CFIndex n = 0;
    if (U_IS_SURROGATE(c)) {
      // With no loss byte a lone surrogate stops the conversion; otherwise that one unit becomes
      // the loss byte.
      if (lossByte == 0) break;
      encoded[n++] = static_cast<char>(lossByte);
    } else {
      UBool failed = false;
      int32_t at = 0;
      U8_APPEND(reinterpret_cast<uint8_t*>(encoded), at, 4, c, failed);
      if (failed) break;
      n = at;
    }
    // With no buffer the bytes are only counted and maxBufLen is not checked; with one, the first
    // character that would overflow stops the loop, leaving whole characters only.
    if (buffer != nullptr) {
      if (used + n > maxBufLen) break;
      std::memcpy(buffer + used, encoded, static_cast<size_t>(n));
    }
    used += n;
    i += width;
  }
  if (usedBufLen != nullptr) *usedBufLen = used;
  // For "a😀" with range {0,3} and room for 5 bytes this returns 3 units and sets 5 bytes used.
  return i - range.location;
}

void CFStringNormalize(CFMutableStringRef theString, CFStringNormalizationForm theForm) {
  auto* s = const_cast<String*>(stringOf(theString, "CFStringNormalize"));
  // Only strings marked mutable may be normalised; the text is replaced in place, so other holders
  // of this object see the new form.
  if (!s->isMutable) fatal("CFStringNormalize on an immutable string");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = nullptr;
  switch (theForm) {
    case kCFStringNormalizationFormD:
      form = icu::Normalizer2::getNFDInstance(status);
      break;
    case kCFStringNormalizationFormKD:
      form = icu::Normalizer2::getNFKDInstance(status);
      break;
    case kCFStringNormalizationFormC:
      form = icu::Normalizer2::getNFCInstance(status);
      break;
    case kCFStringNormalizationFormKC:
      form = icu::Normalizer2::getNFKCInstance(status);
      break;
    default:
      // fatal never returns, so form is always set when the normalisation below runs.
      fatal("CFStringNormalize: unknown normalization form");
  }
  const icu::UnicodeString normal = form->normalize(utf16(s), status);
  if (U_FAILURE(status)) fatal("CFStringNormalize: ICU failed");
  std::string text;
  normal.toUTF8String(text);
  s->text = std::move(text);
}

CFRange CFStringGetRangeOfComposedCharactersAtIndex(CFStringRef theString, CFIndex theIndex) {
  const auto* s = stringOf(theString, "CFStringGetRangeOfComposedCharactersAtIndex");
  const icu::UnicodeString units = utf16(s);
  if (theIndex < 0 || theIndex >= units.length())
    fatal("CFStringGetRangeOfComposedCharactersAtIndex: index outside the string (undefined behaviour)");
  // The iterator is created per call and deleted on return by the unique_ptr.
  const std::unique_ptr<icu::BreakIterator> breaks(characterBreaks());
  breaks->setText(units);
  // The first boundary after the index (ICU moves an offset inside a
  // surrogate pair back to its start first), and the one before that.
  const int32_t end = breaks->following(static_cast<int32_t>(theIndex));
  const int32_t start = breaks->previous();
  return CFRange{start, end - start};
}

}  // extern "C"
