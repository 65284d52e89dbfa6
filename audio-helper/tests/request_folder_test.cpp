// Descriptor-relative handling of the world-writable request folder.
#include "request_folder.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::readFile;
using helper_test::ScratchFolder;
using helper_test::writeFile;
namespace fs = std::filesystem;

// Refusal shows up as a falsy result. A link in any component, a non-folder, a missing entry, a
// ".." component and a relative path are all refused. A trailing slash on a real folder is
// accepted.
TEST(OpenFolderNoFollow, RefusesALinkInAnyComponent) {
  ScratchFolder dir;
  const auto real = dir.path() / "a/b/c";
  fs::create_directories(real);
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  fs::create_directory_symlink(real, dir.path() / "a/b/last");
  writeFile(dir.path() / "file", "x");

  EXPECT_TRUE(openFolderNoFollow(real));
  EXPECT_TRUE(openFolderNoFollow(real.string() + "/"));
  EXPECT_FALSE(openFolderNoFollow(dir.path() / "link/b/c"));
  EXPECT_FALSE(openFolderNoFollow(dir.path() / "a/b/last"));
  EXPECT_FALSE(openFolderNoFollow(dir.path() / "file"));
  EXPECT_FALSE(openFolderNoFollow(dir.path() / "missing"));
  EXPECT_FALSE(openFolderNoFollow(dir.path() / "a/../a/b"));
  EXPECT_FALSE(openFolderNoFollow("relative/path"));
}

// The same descriptor is listed twice with equal results, so listing does not exhaust it. "." and
// ".." are left out while dot-files stay. The names are sorted because listing order is not fixed.
TEST(ListFolder, IncludesHiddenEntriesAndCanBeRepeated) {
  ScratchFolder dir;
  writeFile(dir.path() / ".hidden.json", "");
  writeFile(dir.path() / "a.json", "");
  fs::create_directory(dir.path() / "sub");
  const UniqueFd folder = openFolderNoFollow(dir.path());
  for (int i = 0; i < 2; ++i) {
    auto names = listFolder(folder.get());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden.json", "a.json", "sub"}));
  }
}

// With a limit of 4096, a 4095-byte file is read and a 4096-byte file is tooLarge, so the limit is
// exclusive. Links, folders and FIFOs are notRegularFile, a missing name is unreadable, and every
// failure returns no bytes.
TEST(ReadSmallRegularFile, ChecksKindAndSizeOnWhatItReads) {
  ScratchFolder dir;
  writeFile(dir.path() / "4095", std::string(4095, 'x'));
  writeFile(dir.path() / "4096", std::string(4096, 'x'));
  writeFile(dir.path() / "outside", "{}");
  fs::create_symlink(dir.path() / "outside", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0666), 0);
  const UniqueFd folder = openFolderNoFollow(dir.path());

  struct Case {
    const char* name;
    ReadStatus status;
    std::size_t size;
  };
  const Case cases[] = {
      {"4095", ReadStatus::ok, 4095},          {"4096", ReadStatus::tooLarge, 0},
      {"link", ReadStatus::notRegularFile, 0}, {"folder", ReadStatus::notRegularFile, 0},
      {"fifo", ReadStatus::notRegularFile, 0}, {"missing", ReadStatus::unreadable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = readSmallRegularFile(folder.get(), c.name, 4096);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes.size(), c.size);
  }
}

// Removes a folder's whole tree, hidden entries included. A link, whether at the top or nested, is
// removed as a link, so the files it points to outside the request folder keep their contents.
TEST(RemoveEntry, RemovesFoldersDeeplyAndLinksAsLinks) {
  ScratchFolder dir;
  const auto requests = dir.path() / "requests";
  const auto outside = dir.path() / "outside";
  writeFile(outside / "keep.txt", "precious");
  writeFile(outside / "deep/keep2.txt", "precious");
  writeFile(requests / "d.json/a/b/c/file", "x");
  writeFile(requests / "d.json/.hidden", "x");
  fs::create_symlink(outside / "keep.txt", requests / "d.json/a/file-link");
  fs::create_directory_symlink(outside, requests / "d.json/a/b/folder-link");
  fs::create_directory_symlink(outside, requests / "l.json");
  writeFile(requests / "plain.json", "{}");

  const UniqueFd folder = openFolderNoFollow(requests);
  // The missing name is included to show that removeEntry does not throw or stop the loop when
  // nothing is there.
  for (const char* name : {"d.json", "l.json", "plain.json", "missing.json"}) removeEntry(folder.get(), name);

  EXPECT_TRUE(listNames(requests).empty());
  EXPECT_EQ(readFile(outside / "keep.txt"), "precious");
  EXPECT_EQ(readFile(outside / "deep/keep2.txt"), "precious");
}

}  // namespace
}  // namespace veyra::helper
