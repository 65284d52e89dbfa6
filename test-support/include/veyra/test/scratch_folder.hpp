// A folder of a test's own below the temporary directory. It is removed with
// everything in it when the test passes and kept, its path printed, when the
// test failed, so what the test left can be looked at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veyra::test {

class ScratchFolder {
 public:
  // `label` starts the folder's name, to tell kept folders apart.
  explicit ScratchFolder(std::string_view label = "veyra-test");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The real path: no link in it, so code that resolves paths sees the same.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace veyra::test
