// The file-system operations the installation and the daemon rely on, behind
// one class so that a test can make a single one of them fail (a move that
// fails halfway through a swap cannot be provoked on a real disk as root).
// The request folder is not handled here: it lies in a world-writable area and
// gets the descriptor-relative treatment of request_folder.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace veyra::helper {

// What the installation checks of a staged bundle.
struct ItemInfo {
  bool folder = false;  // a real folder, not a link to one
  bool link = false;
  uid_t owner = 0;
  gid_t group = 0;
};

class FileManager {
 public:
  virtual ~FileManager() = default;

  // The process's own file manager.
  static FileManager& shared();

  // Whether something exists at the path, following symbolic links.
  virtual bool exists(const std::filesystem::path& path);
  // Whether a folder exists at the path, following symbolic links.
  virtual bool isFolder(const std::filesystem::path& path);
  // The item itself at the path, links not followed; nothing when there is
  // none or it cannot be examined.
  virtual std::optional<ItemInfo> inspect(const std::filesystem::path& path);
  // Renames an item to a path where nothing exists yet; throws SystemError.
  virtual void move(const std::filesystem::path& from, const std::filesystem::path& to);
  // Swaps two existing items in one step. Returns false, changing nothing,
  // where the file system cannot exchange; throws SystemError otherwise.
  virtual bool exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // Creates a folder (and, when asked, its missing parents) with exactly the
  // given permissions and, when given, owner and group; an existing folder is
  // accepted when intermediates are asked for. Throws SystemError.
  virtual void createFolder(const std::filesystem::path& path, bool intermediates, mode_t mode,
                            std::optional<uid_t> owner, std::optional<gid_t> group = std::nullopt);
};

}  // namespace veyra::helper
