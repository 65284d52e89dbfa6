// The request folder, handled as hostile ground.
//
// Any local user can put entries into the request folder, or swap them while
// the root daemon works, so everything here goes through an open descriptor of
// the folder and never follows a symbolic link:
// - the folder is opened one path component at a time, each without following
//   a link, so a folder reached through a link counts as missing;
// - listing, kind queries, reads and removals are made relative to that
//   descriptor, so renaming the folder's parents redirects nothing;
// - a candidate is opened without following links and without blocking (a
//   FIFO cannot hang the pass), its kind is checked on the open file, and at
//   most a fixed number of bytes is read from that same file;
// - a folder is removed depth-first through descriptors opened without
//   following links, so a link inside it, or an entry swapped for a link
//   meanwhile, is removed as the link itself and its target is never touched.
#pragma once

#include "fd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veyra::helper {

// Opens a folder by its absolute path without following a link in any
// component; nothing when any component is missing, a link or not a folder.
UniqueFd openFolderNoFollow(const std::filesystem::path& absolute);

// Names of all entries of an open folder, hidden ones included, "." and ".."
// left out; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(int folder);

enum class ReadStatus { ok, notRegularFile, unreadable, tooLarge };

struct ReadResult {
  ReadStatus status;
  std::string bytes;
};

// Reads a regular file that is not a link, entry `name` of `folder`, when it
// holds fewer than `limit` bytes. Reads at most `limit` bytes to decide.
ReadResult readSmallRegularFile(int folder, const std::string& name, std::size_t limit);

// Removes entry `name` of `folder`, a folder with all its contents, a link as
// the link itself. Best effort: what cannot be removed stays.
void removeEntry(int folder, const std::string& name);

}  // namespace veyra::helper
