/*
 * Reads a bundle's Info.plist with libplist and loads the driver it names. readBundleInfo checks
 * the executable name, follows CFPlugInTypes to a factory UUID and CFPlugInFactories to that
 * factory's symbol. PlugIn then dlopens the executable, calls that symbol and asks its result for
 * the driver interface, closing the handle again on each failure.
 */
#include "plug_in_bundle.hpp"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace veyra::halhost {
namespace {

// The key looked up in CFPlugInTypes, compared without case.
constexpr const char* kPlugInTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// A missing or non-string node yields an empty string, which callers treat as absent; the
// library's copy of the text is freed once copied.
std::string stringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

// UUID keys may be written in either case; compare them without case.
bool sameUUID(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Walks the dictionary instead of looking the key up directly, because the case may differ;
// returns the first match, or null for a missing or non-dictionary node.
plist_t dictItemUUID(plist_t dict, const std::string& uuid) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t found = nullptr;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    if (key == nullptr) break;
    const bool match = sameUUID(key, uuid);
    std::free(key);
    if (match) {
      found = value;
      break;
    }
  }
  std::free(it);
  return found;
}

}  // namespace

BundleInfo readBundleInfo(const std::string& bundlePath) {
  BundleInfo info;
  info.path = bundlePath;
  const std::string plistPath = bundlePath + "/Contents/Info.plist";
  std::ifstream in(plistPath, std::ios::binary);
  if (!in) throw BundleError(bundlePath + ": no bundle here (cannot read Contents/Info.plist)");
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  plist_t raw = nullptr;
  // A file that does not parse leaves raw null, which the check below reports as not a dictionary.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  PlistPtr root(raw, plist_free);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
    throw BundleError(bundlePath + ": Contents/Info.plist is not a property list dictionary");

  info.identifier = stringValue(plist_dict_get_item(root.get(), "CFBundleIdentifier"));
  info.executable = stringValue(plist_dict_get_item(root.get(), "CFBundleExecutable"));
  info.version = stringValue(plist_dict_get_item(root.get(), "CFBundleShortVersionString"));
  // The name is appended to Contents/MacOS/, so a slash, "." or ".." is refused to keep the path
  // inside that folder; "../tool" fails on its slash.
  if (info.executable.empty() || info.executable.find('/') != std::string::npos || info.executable == "." ||
      info.executable == "..")
    throw BundleError(bundlePath + ": Info.plist names no usable CFBundleExecutable");

  plist_t types = dictItemUUID(plist_dict_get_item(root.get(), "CFPlugInTypes"), kPlugInTypeUUID);
  if (types == nullptr || plist_get_node_type(types) != PLIST_ARRAY || plist_array_get_size(types) == 0)
    throw BundleError(bundlePath + ": Info.plist registers no factory for the audio-server plug-in type");
  // Only the first factory UUID registered for the type is used.
  info.factoryUUID = stringValue(plist_array_get_item(types, 0));

  info.factoryName = stringValue(dictItemUUID(plist_dict_get_item(root.get(), "CFPlugInFactories"), info.factoryUUID));
  // Also empty when the entry exists but is not a string.
  if (info.factoryName.empty())
    throw BundleError(bundlePath + ": CFPlugInFactories names no function for factory " + info.factoryUUID);
  return info;
}

PlugIn::PlugIn(const std::string& bundlePath) : info_(readBundleInfo(bundlePath)) {
  const std::string exe = bundlePath + "/Contents/MacOS/" + info_.executable;
  // RTLD_NOW resolves every symbol now, so a missing dependency fails here with dlerror's text
  // instead of at a later call.
  handle_ = dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw BundleError(bundlePath + ": cannot load " + exe + ": " + dlerror());

  factory_ = reinterpret_cast<Factory>(dlsym(handle_, info_.factoryName.c_str()));
  if (factory_ == nullptr) {
    // A throwing constructor runs no destructor, so each failure closes the handle itself.
    dlclose(handle_);
    throw BundleError(bundlePath + ": the executable has no factory function " + info_.factoryName);
  }

  void* reference = factory_(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (reference == nullptr) {
    dlclose(handle_);
    throw BundleError(bundlePath + ": the factory refused the audio-server plug-in type");
  }
  // Every COM-style interface starts with the IUnknown entries, so the
  // factory's result can be asked for the driver interface.
  auto unknown = static_cast<AudioServerPlugInDriverRef>(reference);
  void* iface = nullptr;
  const HRESULT result =
      (*unknown)->QueryInterface(reference, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &iface);
  if (result != S_OK || iface == nullptr) {
    dlclose(handle_);
    throw BundleError(bundlePath + ": the plug-in does not offer the driver interface");
  }
  driver_ = static_cast<AudioServerPlugInDriverRef>(iface);
}

// Release is called before dlclose, while the code it runs is still mapped.
PlugIn::~PlugIn() {
  (*driver_)->Release(driver_);
  dlclose(handle_);
}

}  // namespace veyra::halhost
