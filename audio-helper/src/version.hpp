// What the installation asks of a driver bundle: the code requirement its
// signature must meet, its version text, and whether one version is higher
// than another.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veyra::helper {

// Apple-anchored Developer ID code from our team with the given identifier.
std::string requirement(const std::string& identifier);

// CFBundleShortVersionString, else CFBundleVersion, of the bundle's
// Contents/Info.plist (XML or binary); "0" when neither can be read as a text.
std::string version(const std::filesystem::path& bundle);

// The same reading of the bytes of an Info.plist.
std::string versionFromPropertyList(std::string_view bytes);

// Compares dot-separated numeric components; a component that is not a plain
// optionally signed 64-bit integer counts as 0, a missing one as 0.
bool newer(std::string_view candidate, std::string_view than);

}  // namespace veyra::helper
