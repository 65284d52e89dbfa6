// tools/make-sandbox lays out a root only around the sandbox build.
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::ScratchFolder;
using helper_test::writeFile;
namespace fs = std::filesystem;

// The shipped build in a sandbox root would install into this machine's own
// /Library and read /Users: make-sandbox refuses it, and any other
// executable, before it lays out anything.
TEST(MakeSandbox, RefusesAnyExecutableButTheSandboxBuild) {
  ScratchFolder dir;
  const auto other = dir / "other-tool";
  writeFile(other, "#!/bin/sh\nexit 0\n", 0755);
  for (const std::string& helper : {std::string(VEYRA_HELPER_REAL_BINARY), other.string()}) {
    SCOPED_TRACE(helper);
    const RunResult r = run("/bin/bash", {VEYRA_HELPER_TOOLS "/make-sandbox", (dir / "box").string(), helper});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output.rfind("make-sandbox: \"" + helper + "\" is not the sandbox build of the helper", 0), 0u)
        << r.output;
    EXPECT_FALSE(fs::exists(dir / "box"));
  }
  const RunResult made =
      run("/bin/bash", {VEYRA_HELPER_TOOLS "/make-sandbox", (dir / "box").string(), VEYRA_HELPER_SANDBOX_BINARY});
  EXPECT_EQ(made.status, 0) << made.output;
  EXPECT_TRUE(fs::exists(dir / "box/veyra-audio-helper"));
}

}  // namespace
}  // namespace veyra::helper
