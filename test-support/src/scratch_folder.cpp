/*
 * Makes a uniquely named folder with mkdtemp, then asks googletest at destruction whether the
 * running test failed, to keep or remove it.
 */
#include "veyra/test/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace veyra::test {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view label) {
  std::string pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  // mkdtemp fills in the six X characters in place, hence the writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder at " + pattern);
  // canonical resolves links, such as a temporary directory reached through one.
  path_ = fs::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
  // Outside a running test there is no test info, and the folder is removed.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr && test->result()->Failed()) {
    std::fprintf(stderr, "kept scratch folder %s\n", path_.c_str());
    return;
  }
  std::error_code ignored;  // a folder that cannot be removed fails no test
  fs::remove_all(path_, ignored);
}

}  // namespace veyra::test
