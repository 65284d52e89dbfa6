// The shared test support where a fault would hide others' faults: a child
// whose two streams both outgrow a pipe, an environment whose variables are
// replaced by name, and scratch folders that go away after a passing test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <veyra/test/child.hpp>
#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veyra::test {
namespace {

TEST(Child, FinishReadsBothStreamsPastAPipesBufferAndTheExit) {
  // 1 MiB on each stream: a reader that drained one to its end first would
  // leave the child blocked on the other.
  Child child("/bin/sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 3"});
  const Finished finished = child.finish(30s);
  ASSERT_TRUE(finished.exit);
  EXPECT_TRUE(finished.exit->exited);
  EXPECT_EQ(finished.exit->code, 3);
  EXPECT_EQ(finished.output.size(), 1048576u);
  EXPECT_EQ(finished.errors.size(), 1048576u);
}

TEST(Child, AProgramThatCannotStartIsAnError) { EXPECT_THROW(Child("/nonexistent/program", {}), std::runtime_error); }

TEST(Environment, VariablesAreReplacedByTheirWholeName) {
  ASSERT_EQ(::setenv("VEYRA_TEST_SUPPORT_A", "old", 1), 0);
  ASSERT_EQ(::setenv("VEYRA_TEST_SUPPORT_AB", "kept", 1), 0);
  ASSERT_EQ(::setenv("VEYRA_TEST_SUPPORT_GONE", "x", 1), 0);
  const auto environment =
      environmentWith({{"VEYRA_TEST_SUPPORT_A", "new"}, {"VEYRA_TEST_SUPPORT_GONE", std::nullopt}});
  std::vector<std::string> ours;
  std::copy_if(environment.begin(), environment.end(), std::back_inserter(ours),
               [](const std::string& entry) { return entry.rfind("VEYRA_TEST_SUPPORT_", 0) == 0; });
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"VEYRA_TEST_SUPPORT_A=new", "VEYRA_TEST_SUPPORT_AB=kept"}));
}

TEST(ScratchFolder, IsARealFolderRemovedWithItsContentAfterAPassingTest) {
  std::filesystem::path kept;
  {
    const ScratchFolder scratch("veyra-test-support");
    kept = scratch.path();
    EXPECT_EQ(std::filesystem::canonical(kept), kept);
    writeFile(scratch / "a/b/file", "x", 0600);
    EXPECT_EQ(readFile(scratch / "a/b/file"), "x");
    EXPECT_EQ(listNames(scratch.path()), std::vector<std::string>{"a"});
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace veyra::test
