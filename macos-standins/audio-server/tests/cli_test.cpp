// hal-host as a user runs it: in process for most commands, and once as
// the built program to see its exit status and streams.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <mach/mach_time.h>
#include <standin/control.h>

#include <sstream>

#include "cli.hpp"
#include "loopback.hpp"
#include "test_support.hpp"

namespace veyra::halhost_test {
namespace {

// Runs the command in process with both streams captured, always appending --storage set to
// "state" inside the given folder. Calls that share a folder therefore see each other's saved
// settings. The exit status and the two captured texts come back together.
Outcome halHost(std::vector<std::string> args, const ScratchFolder& storage) {
  args.push_back("--storage");
  args.push_back(storage / "state");
  std::ostringstream out, err;
  const int status = halhost::runHalHost(args, out, err);
  return {status, out.str(), err.str()};
}

// For each build, expects object 12 to be the build's second device, the nominal rate shown as
// 48000 Hz and settable, an output-scope section, and no refusal anywhere in the tree.
TEST(HalHost, InspectShowsBothBuildsWholeTrees) {
  ScratchFolder storage;
  for (const auto* b : kBuilds) {
    SCOPED_TRACE(b->name);
    const Outcome r = halHost({"inspect", b->bundlePath}, storage);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, std::string("device 12, class 'adev', base 'aobj': \"") + b->device2Name + "\""));
    EXPECT_TRUE(has(r.out, "'nsrt' nominal sample rate        48000 Hz  [settable]")) << r.out;
    EXPECT_TRUE(has(r.out, "in the output scope:"));
    EXPECT_FALSE(has(r.out, "refused"));
  }
}

TEST(HalHost, GetAndSetOneProperty) {
  ScratchFolder storage;
  Outcome r = halHost({"get", kMic.bundlePath, "3", "nsrt"}, storage);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'nsrt' (nominal sample rate) of object 3: 48000 Hz\n");

  // The quotes around 'stm#' are accepted, and the trailing "inpt" picks the input scope. Object 3
  // then lists the single stream 4.
  r = halHost({"get", kMic.bundlePath, "3", "'stm#'", "inpt"}, storage);
  EXPECT_EQ(r.out, "'stm#' (streams) of object 3: [4]\n") << r.err;

  // A rate written through object 12 is carried out as configuration change 1 on device 3 with
  // status 0, and the value read back afterwards is 96000.
  r = halHost({"set", kMic.bundlePath, "12", "nsrt", "96000"}, storage);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "configuration change 1 of device 3 performed: 0")) << r.out;
  EXPECT_TRUE(has(r.out, "now: 96000 Hz")) << r.out;

  r = halHost({"set", kMic.bundlePath, "2", "lnam", "Studio"}, storage);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "changed on object 2: 'lnam'")) << r.out;
  EXPECT_TRUE(has(r.out, "now: \"Studio\"")) << r.out;

  // The identify notice comes two seconds after the write; the host clock
  // is frozen here, and moved on to it.
  standin_clock_freeze(mach_absolute_time());
  r = halHost({"set", kMic.bundlePath, "2", "iden", "1"}, storage);
  // Thawing right after this single run keeps the frozen clock from reaching the later commands.
  standin_clock_thaw();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "changed on object 2: 'iden'")) << r.out;

  // The box's acquired state is the one setting a later run sees.
  r = halHost({"set", kMic.bundlePath, "2", "bxon", "0"}, storage);
  EXPECT_EQ(r.status, 0) << r.err;
  // Because every run shares the same storage, these later runs start with the box released:
  // object 1 lists no devices, and inspect shows no device 3.
  r = halHost({"get", kMic.bundlePath, "1", "dev#"}, storage);
  EXPECT_EQ(r.out, "'dev#' (devices) of object 1: [] (empty)\n");
  r = halHost({"inspect", kMic.bundlePath}, storage);
  EXPECT_TRUE(has(r.out, "the plug-in lists no devices: its box is not acquired")) << r.out;
  EXPECT_FALSE(has(r.out, "device 3,")) << r.out;
}

// Driver refusals and missing files or devices exit with 1; malformed command lines exit with 2.
// In every case the message goes only to standard error. For example, 22050 Hz on the speaker is
// refused as an illegal operation, with status 1.
TEST(HalHost, RefusalsAndMistakesAreExplained) {
  ScratchFolder storage;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"set", kSpeaker.bundlePath, "3", "nsrt", "22050"}, 1, "'nope' (illegal operation)"},
      {{"get", kSpeaker.bundlePath, "2", "nsrt"}, 1, "'who?' (unknown property)"},
      {{"get", kSpeaker.bundlePath, "13", "clas"}, 1, "'!obj' (bad object)"},
      {{"set", kSpeaker.bundlePath, "3", "nsrt", "fast"}, 2, "\"fast\" is not a number"},
      {{"inspect", storage / "Nothing.driver"}, 1, "Nothing.driver: no bundle here"},
      {{"loopback", kSpeaker.bundlePath, "--record", "No Such Device"}, 1, "no device named"},
      {{"loopback", kSpeaker.bundlePath, "--input", storage / "missing.wav"}, 1, "missing.wav: cannot read"},
      {{"loopback", kSpeaker.bundlePath, "--buffer", "0"}, 2, "--buffer wants at least one frame"},
      {{"get", kSpeaker.bundlePath, "3"}, 2, "get wants BUNDLE OBJECT SELECTOR"},
      {{"get", kSpeaker.bundlePath, "3", "toolong"}, 2, "not a four-character code"},
      {{"frobnicate", kSpeaker.bundlePath}, 2, "unknown command"},
      {{"inspect", kSpeaker.bundlePath, "--colour"}, 2, "unknown option --colour"},
      {{"inspect", kSpeaker.bundlePath, "-v"}, 2, "unknown option -v"},
      {{"inspect", kSpeaker.bundlePath, "--volume", "0.5"}, 2, "inspect takes no --volume"},
      {{"get", kSpeaker.bundlePath, "3", "nsrt", "--element", "-1"}, 2, "--element wants a whole number"},
      {{"loopback", kSpeaker.bundlePath, "--volume", "2"}, 2, "--volume wants a gain from 0 to 1"},
      {{"loopback", kSpeaker.bundlePath, "--volume", "nan"}, 2, "--volume wants a number"},
      {{"loopback", kSpeaker.bundlePath, "--rate", "-48000"}, 2, "--rate wants a rate above 0 Hz"},
      {{"loopback", kSpeaker.bundlePath, "--mute", "--mute"}, 2, "--mute is given twice"},
  };
  for (const auto& c : cases) {
    // The trace pairs the command with its expected message, so a failing row can be told apart
    // from the others.
    SCOPED_TRACE(c.args[0] + " " + c.message);
    const Outcome r = halHost(c.args, storage);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    // Even a refused command must print nothing on standard output.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// A setting the driver could not keep fails the run, though the driver goes on.
TEST(HalHost, StorageThatCannotBeWrittenFailsTheRun) {
  ScratchFolder storage;
  // A folder where the store file goes: it can be neither read nor replaced,
  // whoever runs the test.
  ASSERT_EQ(mkdir((storage / "state").c_str(), 0700), 0);
  // mkdir makes no intermediate folders, so "state" is created first. The store file path is the
  // bundle identifier with ".plist", inside "state".
  ASSERT_EQ(mkdir((storage / ("state/" + std::string(kMic.bundleID) + ".plist")).c_str(), 0700), 0);
  const Outcome r = halHost({"set", kMic.bundlePath, "2", "bxon", "0"}, storage);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  // The message names the storage folder followed by a slash. The next check matches the system
  // text for opening a directory as a file.
  EXPECT_TRUE(has(r.err, "hal-host: cannot write the driver's storage " + (storage / "state").string() + "/")) << r.err;
  EXPECT_TRUE(has(r.err, ": Is a directory\n")) << r.err;
}

// The input holds 22050 frames, half a second at 44100 Hz. Sample i is (i*7919) % 20000 - 10000,
// so i=1 gives -2081, and every value lies in -10000..9999, which fits a short.
TEST(HalHost, LoopbackOfAWavFileAndItsCapture) {
  ScratchFolder storage;
  // A mono 16-bit file at 44100 Hz: played on both channels at its rate.
  const std::string input = storage / "in.wav";
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(input.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(22050);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 7919) % 20000 - 10000);
    ASSERT_EQ(sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size())), 22050);
    sf_close(f);
  }
  const std::string capture = storage / "out.wav";
  const Outcome r =
      halHost({"loopback", kSpeaker.bundlePath, "--input", input, "--capture", capture, "--quiet"}, storage);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "44100 Hz, 512-frame cycles")) << r.out;
  EXPECT_TRUE(has(r.out, "delay: 1024 frames")) << r.out;
  EXPECT_TRUE(has(r.out, "bit-exact: yes")) << r.out;

  const halhost::Signal played = halhost::readAudioFile(input);
  const halhost::Signal recorded = halhost::readAudioFile(capture);
  EXPECT_EQ(recorded.sampleRate, 44100);
  // Requiring at least the delay beyond the played length keeps the comparison below inside the
  // recording.
  ASSERT_GE(recorded.frames(), played.frames() + 1024);
  // The 2048-sample offset matches the reported 1024-frame delay at two samples per frame.
  EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(), recorded.samples.begin() + 2048));
}

// A gain of 0.5 changes every sample, so the report measures 0.5 and is not bit-exact. Mute still
// lets the run succeed, but the recording comes out silent.
TEST(HalHost, VolumeAndMuteShowInTheReport) {
  ScratchFolder storage;
  Outcome r = halHost({"loopback", kMic.bundlePath, "--seconds", "0.2", "--volume", "0.5"}, storage);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "measured 0.5")) << r.out;
  EXPECT_TRUE(has(r.out, "bit-exact: no")) << r.out;
  r = halHost({"loopback", kMic.bundlePath, "--seconds", "0.2", "--mute"}, storage);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "the recording is silent")) << r.out;
}

// The program itself: exit statuses, and output on the right stream.
TEST(HalHostProgram, ExitStatusAndStreams) {
  ScratchFolder storage;
  // Same arguments as halHost, but launched as the built program, so the status and both streams
  // come from a real process.
  const auto run = [&](std::vector<std::string> args) {
    args.push_back("--storage");
    args.push_back(storage / "state");
    return runHalHostProgram(args);
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output, or "" for none at all
    std::string err;  // the same for standard error
  } cases[] = {
      {{"loopback", kSpeaker.bundlePath, "--seconds", "0.5"}, 0, "bit-exact: yes", ""},
      {{"--help"}, 0, "usage: hal-host", ""},
      {{"-h"}, 0, "usage: hal-host", ""},
      {{"get", kSpeaker.bundlePath, "--help"}, 0, "--element N", ""},
      {{"help"}, 0, "--quiet", ""},
      {{"inspect", storage / "Nothing.driver"}, 1, "", "hal-host: "},
      {{}, 2, "", "hal-host: no command given (hal-host --help shows the usage)\n"},
      {{"inspect", kSpeaker.bundlePath, "-x"},
       2,
       "",
       "hal-host: unknown option -x (hal-host --help shows the usage)\n"},
      {{"set", kSpeaker.bundlePath, "3", "nsrt", "fast"}, 2, "", "is not a number"},
  };
  // An empty expectation demands a completely empty stream. Help text must therefore appear only
  // on standard output, and errors only on standard error. The no-command and unknown-option
  // messages are matched in full, including their trailing newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_TRUE(has(r.out, c.out)) << r.out;
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
}

}  // namespace
}  // namespace veyra::halhost_test
