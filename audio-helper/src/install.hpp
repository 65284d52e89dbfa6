// Installing one driver bundle into the audio plug-in folder.
//
// The bundle is copied into the request's private staging folder first and
// every check is made on that copy, so the bytes that were verified are the
// bytes that get installed, whatever the requester does to the source
// meanwhile. The plug-in folder is touched only by two renames of whole
// bundles, and the first is undone when the second fails.
#pragma once

#include <filesystem>
#include <string>

namespace veyra::helper {

// Returns true when the staged bundle was installed, false when the installed
// one is already at the same or a higher version. Throws HelperError (missing
// bundle, failed copy, failed signature check) or SystemError (failed move).
bool installOne(const std::string& name, const std::string& identifier, const std::filesystem::path& source,
                const std::filesystem::path& staging);

}  // namespace veyra::helper
