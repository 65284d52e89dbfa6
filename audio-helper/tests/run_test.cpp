// Starting tools: no shell, one pipe for both streams, read to the end.
#include "run.hpp"
#include "test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace veyra::helper {
namespace {

using helper_test::ScratchFolder;
using helper_test::writeFile;

// Each test gets its own fresh scratch folder through dir_, so scripts written by one test never
// appear in another.
class Run : public ::testing::Test {
 protected:
  // A bash script in the scratch folder, started by its absolute path.
  std::string script(const std::string& name, const std::string& body) {
    // The script gets a bash shebang and mode 0755 so run can start it directly, and its absolute
    // path means no search of PATH is involved.
    const auto path = dir_.path() / name;
    writeFile(path, "#!/bin/bash\n" + body + "\n", 0755);
    return path.string();
  }
  ScratchFolder dir_;
};

TEST_F(Run, MissingToolIsNotStarted) {
  // A path that doesn't exist gives status -1 rather than an exit code, and the output names both
  // the path and the system's error text.
  const auto r = run((dir_.path() / "no-such-tool").string(), {"x"});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.output.find("no-such-tool"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
}

TEST_F(Run, NonExecutableFileIsNotStarted) {
  // Mode 0644 gives a valid shebang but no execute bit, so starting the file must fail with -1 and
  // some message.
  writeFile(dir_.path() / "plain", "#!/bin/bash\nexit 0\n", 0644);
  const auto r = run((dir_.path() / "plain").string(), {});
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.output.empty());
}

TEST_F(Run, BothStreamsInOneTextInWritingOrder) {
  // The interleaved expected output shows that stdout and stderr share one pipe; with two separate
  // pipes the lines could come back reordered.
  const auto r = run(script("both", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3"), {});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
}

TEST_F(Run, ArgumentsPassUnchangedWithoutAShell) {
  const auto tool = script("args", "printf '[%s]' \"$0\" \"$@\"");
  // Each argument is one that a shell would change: the space would split it, $(...) would run a
  // command, the empty one would vanish and * would glob; the expected text shows all four
  // verbatim, with $0 being the tool path.
  const auto r = run(tool, {"a b", "$(touch injected)", "", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "[" + tool + "][a b][$(touch injected)][][*]");
  // No file named "injected" proves the command substitution was never run.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "injected"));
}

TEST_F(Run, InvalidUtf8GivesEmptyTextWithRealStatus) {
  // The bytes 0xff 0xfe are not valid UTF-8, so the whole output becomes empty text while exit
  // status 7 is still reported.
  const auto r = run(script("bytes", "printf 'ok \\xff\\xfe'; exit 7"), {});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.output, "");
}

TEST_F(Run, OutputFarLargerThanAPipeCompletes) {
  // 4 MiB on stdout and 1 MiB on stderr, far beyond a 64 KiB pipe buffer.
  const auto r =
      run(script("big", "head -c 4194304 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2"), {});
  EXPECT_EQ(r.status, 0);
  // 4 MiB + 1 MiB = 5242880 bytes; a reader that waited for the exit before draining the pipe
  // would leave the child blocked on a full pipe.
  ASSERT_EQ(r.output.size(), 5u * 1024 * 1024);
  // The first non-'a' byte sits at offset 4194304, so all of stdout arrived before the stderr
  // part.
  EXPECT_EQ(r.output.find_first_not_of('a'), 4u * 1024 * 1024);
}

TEST_F(Run, ChildKilledBySignalIsAFailure) {
  const auto r = run(script("killed", "echo before; kill -KILL $$"), {});
  EXPECT_NE(r.status, 0);
  // A kill by signal 9 is reported as 128 + 9 = 137, so it can't pass for success, and output
  // written before the signal is kept.
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_EQ(r.output, "before\n");
}

TEST_F(Run, WaitsForGrandchildrenHoldingThePipe) {
  // End of file comes only when every holder of the pipe has closed it.
  const auto r = run(script("bg", "(sleep 0.3; echo late) & echo early"), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "early\nlate\n");
}

// Whether a process is gone (or only a zombie waiting for its new parent).
bool gone(pid_t pid) {
  // With no readable stat line the process is taken as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the ")" that closes the command name plus one space, so close + 2
  // points at it; rfind is used because the name itself may contain ")".
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

TEST_F(Run, HungToolIsEndedWithItsWholeGroupAtItsLimit) {
  // The tool's background child holds the pipe too; both must go.
  const auto pidFile = dir_.path() / "background.pid";
  // The script writes its background sleep's pid to a file before printing, so the test can check
  // that process after the group is ended.
  const auto tool = script("hang", "sleep 300 & echo $! > '" + pidFile.string() + "'; echo started; sleep 300");
  const auto started = std::chrono::steady_clock::now();
  const auto r = run(tool, {}, std::chrono::milliseconds(500));
  // Both sleeps last 300 s, so finishing within 20 s shows the 500 ms limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 128 + 9);
  // On a timeout the output holds only this message, not the "started" line the tool had printed.
  EXPECT_EQ(r.output, tool + " did not finish within 500 milliseconds and was ended");
  const pid_t background = std::stoi(helper_test::readFile(pidFile));
  bool ended = false;
  // Polls up to 200 times at 10 ms, about 2 s, since the killed background process can take a
  // moment to disappear or be reaped.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = gone(background);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the tool's background child still runs";
}

TEST_F(Run, ToolThatClosesItsOutputAndHangsIsEnded) {
  // The tool closes both streams at once, so the pipe reaches end of file early; the limit must
  // still end the tool while run waits for its exit.
  const auto r = run(script("quiet", "exec >&- 2>&-; sleep 300"), {}, std::chrono::seconds(1));
  EXPECT_EQ(r.status, 128 + 9);
  // The message keeps the count and unit as given, hence "1 seconds".
  EXPECT_NE(r.output.find("did not finish within 1 seconds"), std::string::npos) << r.output;
}

TEST_F(Run, ToolWithinItsLimitIsUntouched) {
  // A 60 s limit far beyond the script's run time: status and output pass through unchanged.
  const auto r = run(script("quick", "echo done; exit 4"), {}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.output, "done\n");
}

TEST_F(Run, ToolsGetAFixedMinimalEnvironment) {
  ::setenv("VEYRA_CALLER_SECRET", "leaked", 1);
  // /usr/bin/env prints the child's environment; only PATH and LANG appear, in that order, so the
  // variable just set in the caller is not inherited.
  const auto r = run("/usr/bin/env", {});
  ::unsetenv("VEYRA_CALLER_SECRET");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n");
}

}  // namespace
}  // namespace veyra::helper
