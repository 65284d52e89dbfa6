// The exchanging rename: one table for every build of the exchange seam
// (renameat2 on Linux, and renamex_np: the Apple build's file against the
// stand-in libSystem here and against the system on a Mac).
#include "exchange.hpp"

#include "sys.hpp"

#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace veyra::helper {
namespace {

namespace fs = std::filesystem;
using veyra::test::readFile;
using veyra::test::ScratchFolder;
using veyra::test::writeFile;

// What lies at a path: "missing", "file:<content>" or "folder:<content of
// its file marker>".
std::string what(const fs::path& path) {
  // Links are checked first because is_directory and exists follow links, and the test's links
  // point nowhere, so they would otherwise read as "missing".
  if (fs::is_symlink(path)) return "link:" + fs::read_symlink(path).string();
  if (fs::is_directory(path)) return "folder:" + readFile(path / "marker");
  if (fs::exists(path)) return "file:" + readFile(path);
  return "missing";
}

TEST(Exchange, SwapsTwoItemsInOneStepOrChangesNothing) {
  enum Kind { kMissing, kFile, kFolder, kLink };
  struct Case {
    const char* name;
    Kind a;
    Kind b;
    ExchangeResult expected;
    // Checked only when the expected result is failed.
    int error;  // errno on failure
  };
  const Case cases[] = {
      {"two folders", kFolder, kFolder, ExchangeResult::done, 0},
      {"two files", kFile, kFile, ExchangeResult::done, 0},
      {"a folder and a file", kFolder, kFile, ExchangeResult::done, 0},
      {"a link and a folder: the link itself moves", kLink, kFolder, ExchangeResult::done, 0},
      {"the second is missing", kFolder, kMissing, ExchangeResult::failed, ENOENT},
      {"the first is missing", kMissing, kFolder, ExchangeResult::failed, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    // A folder is marked by a file inside it, so what() can tell which folder ended up at which
    // path after the swap.
    const auto make = [&](Kind kind, const fs::path& path, const std::string& mark) {
      switch (kind) {
        case kMissing:
          break;
        case kFile:
          writeFile(path, mark);
          break;
        case kFolder:
          writeFile(path / "marker", mark);
          break;
        case kLink:
          // The link's target does not exist, so a passing case shows the link itself was moved,
          // not whatever it might point to.
          fs::create_symlink("/nonexistent/" + mark, path);
          break;
      }
    };
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    make(c.a, a, "A");
    make(c.b, b, "B");
    const std::string beforeA = what(a);
    const std::string beforeB = what(b);
    // errno is cleared so a value left over from setup can't satisfy the failure check.
    errno = 0;
    const ExchangeResult result = exchangePaths(a.c_str(), b.c_str());
    EXPECT_EQ(result, c.expected);
    // On success the two contents are swapped; on failure errno must match and both paths,
    // including the one that existed, stay as they were.
    if (c.expected == ExchangeResult::done) {
      EXPECT_EQ(what(a), beforeB);
      EXPECT_EQ(what(b), beforeA);
    } else {
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(what(a), beforeA);
      EXPECT_EQ(what(b), beforeB);
    }
  }
}

TEST(Exchange, AFaultedCallChangesNothing) {
  ScratchFolder dir;
  writeFile(dir.path() / "a/marker", "A");
  writeFile(dir.path() / "b/marker", "B");
  std::string faultedCall;
  // The hook records the name of the call it hits and returns true to make that call fail; the
  // test then expects EIO and both folders unchanged.
  sys::setFaultHook([&](std::string_view call, std::string_view) {
    faultedCall = std::string(call);
    return true;
  });
  const ExchangeResult result = exchangePaths((dir.path() / "a").c_str(), (dir.path() / "b").c_str());
  // errno is saved right away, before the setFaultHook call can change it.
  const int error = errno;
  // The hook is removed so the later calls in this test and the other tests run without faults.
  sys::setFaultHook(nullptr);
  EXPECT_EQ(result, ExchangeResult::failed);
  EXPECT_EQ(error, EIO);
  EXPECT_FALSE(faultedCall.empty());
  EXPECT_EQ(what(dir.path() / "a"), "folder:A");
  EXPECT_EQ(what(dir.path() / "b"), "folder:B");
}

}  // namespace
}  // namespace veyra::helper
