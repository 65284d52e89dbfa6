// Replacing a small file in one rename, so that a reader sees the previous
// content or the new one, never a mix, even after a crash. Used for the
// status file, the owed-restart record and the registration stand-in.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace veyra::helper {

// Writes a temporary file created exclusively beside the target, syncs it to
// disk and renames it over the target. Returns false (and leaves the target
// as it was) on any failure.
bool replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Whether a folder entry's name is one of the temporary files
// replaceFileAtomically makes (".<target name>.XXXXXX"), which a process
// ended halfway through a replacement leaves behind.
bool isReplacementTemporary(std::string_view name);

}  // namespace veyra::helper
