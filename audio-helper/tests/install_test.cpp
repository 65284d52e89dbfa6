// Installing one bundle, end to end in a sandbox root with the stand-in tools.
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "install.hpp"
#include "sys.hpp"
#include "test_support.hpp"
#include "version.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::makeBundle;
using helper_test::marker;
using helper_test::readFile;
using helper_test::SandboxTest;
using helper_test::writeFile;
namespace fs = std::filesystem;

// The real file manager, except that moves from or to one chosen path fail,
// and that it can act as a file system without the exchanging rename.
class FailingMoves : public FileManager {
 public:
  // A move throws SystemError before touching the disk when its source is exactly failFrom or its
  // destination is exactly failTo, so a test can break one step of the installer's sequence and
  // let the others run; the match is plain path equality, so tests build the same paths the
  // installer uses.
  fs::path failFrom;
  fs::path failTo;
  // When set, exchange answers false without calling the real one, which forces the installer onto
  // its two-move form: set the old bundle aside as ".old", then move the staged one in.
  bool noExchange = false;
  bool exchange(const fs::path& a, const fs::path& b) override { return !noExchange && FileManager::exchange(a, b); }
  void move(const fs::path& from, const fs::path& to) override {
    if (from == failFrom || to == failTo)
      throw SystemError("cannot move \"" + from.string() + "\" to \"" + to.string() + "\": disk on fire");
    FileManager::move(from, to);
  }
};

class InstallOne : public SandboxTest {
 protected:
  // Every move and exchange in these tests goes through fm_ because fm is set before setValues; a
  // test that installs fresh values from box_.values() must point fm at a manager again, as the
  // no-Info.plist case does.
  void SetUp() override {
    auto v = box_.values();
    v.fm = &fm_;
    setValues(v);
    fs::create_directories(staging_);
  }

  // True when the bundle went into the plug-in folder, false when the installed one is equal or
  // newer; failures arrive as thrown errors, which installOneError renders as text instead.
  bool install(const std::string& name = "VeyraMic.driver") {
    return installOne(name, "com.ondrel.audio.mic", box_.drop(), staging_);
  }
  std::string installOneError() { return box_.micInstallError(staging_); }
  // Tool calls are logged with each argument single-quoted, so expected calls quote paths the same
  // way.
  std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  FailingMoves fm_;
  // Built from box_, which the base class has set up before these members are initialized.
  fs::path staging_ = box_.support() / "staging-test";
  fs::path source_ = box_.drop() / "VeyraMic.driver";
  fs::path installed_ = box_.hal() / "VeyraMic.driver";
};

// A missing path and a plain file in its place give the same refusal, and neither reaches any tool
// or leaves anything in staging.
TEST_F(InstallOne, MissingSourceRunsNoTool) {
  const std::string missing = R"j(bad("VeyraMic.driver is missing in the request"))j";
  EXPECT_EQ(installOneError(), missing);
  writeFile(source_, "a plain file, not a bundle");
  EXPECT_EQ(installOneError(), missing);
  EXPECT_TRUE(box_.toolCalls().empty());
  EXPECT_TRUE(listNames(staging_).empty());
}

TEST_F(InstallOne, FailedCopyCarriesFirst200CharactersOfTheDiagnostic) {
  makeBundle(source_, "1.0");
  // 150 characters of e + combining acute (3 bytes each) then 100 of ü:
  // 200 user-perceived characters end after the 50th ü.
  std::string decomposed, umlauts;
  for (int i = 0; i < 150; ++i) decomposed += "e\xcc\x81";
  for (int i = 0; i < 100; ++i) umlauts += "\xc3\xbc";
  box_.failTool("ditto", decomposed + umlauts);
  try {
    install();
    FAIL() << "no error";
  } catch (const HelperError& e) {
    // substr(0, 100) counts bytes: 50 ü of two bytes each, so 150 + 50 = 200 characters survive
    // and the last 50 ü are dropped, without splitting an accent from its e.
    EXPECT_EQ(e.message(), "copy VeyraMic.driver: " + decomposed + umlauts.substr(0, 100));
  }
  EXPECT_TRUE(listNames(box_.hal()).empty());
  // Only the copy ran: a failed copy stops before verification.
  ASSERT_EQ(box_.toolCalls().size(), 1u);

  // A diagnostic under the limit is kept whole, trailing newline included, which the bad(...) form
  // shows escaped.
  box_.failTool("ditto", "short\n");
  EXPECT_EQ(installOneError(), R"j(bad("copy VeyraMic.driver: short\n"))j");
}

// The candidate is newer (9.0 against 1.0), yet a failed signature check stops it: verification
// comes before any version comparison or move.
TEST_F(InstallOne, FailedVerificationNeverInstalls) {
  makeBundle(installed_, "1.0", "old");
  makeBundle(source_, "9.0", "new");
  box_.failTool("codesign", "VeyraMic.driver: code object is not signed at all\n");
  EXPECT_EQ(installOneError(),
            R"j(bad("VeyraMic.driver is not signed by Ondrel: VeyraMic.driver: code object is not signed at all\n"))j");
  EXPECT_EQ(marker(installed_), "driver 1.0 old\n");
  EXPECT_EQ(listNames(box_.hal()), std::vector<std::string>{"VeyraMic.driver"});
  const auto calls = box_.toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  // rfind(prefix, 0) == 0 checks that the call starts with that tool name.
  EXPECT_EQ(calls[0].rfind("ditto ", 0), 0u);
  EXPECT_EQ(calls[1].rfind("codesign ", 0), 0u);
}

// The order is copy, then verify the staged copy against the requirement for the identifier, then
// give it to root:wheel; re-owning comes only after the check and the version comparison.
TEST_F(InstallOne, RunsTheToolsWithTheirExactArguments) {
  makeBundle(source_, "1.0");
  EXPECT_TRUE(install());
  const auto staged = staging_ / "VeyraMic.driver";
  EXPECT_EQ(box_.toolCalls(),
            (std::vector<std::string>{
                "ditto " + q(source_) + " " + q(staged),
                "codesign '--verify' '--strict' '--deep' '-R=" + requirement("com.ondrel.audio.mic") + "' " + q(staged),
                "chown '-R' 'root:wheel' " + q(staged),
            }));
}

TEST_F(InstallOne, EqualOrOlderVersionLeavesEverythingUntouched) {
  // "1.2" is equal, "1.2.0" must also count as no newer than 1.2, and "1.1.9" is older; each must
  // be refused.
  for (const char* staged : {"1.2", "1.2.0", "1.1.9"}) {
    SCOPED_TRACE(staged);
    // Each round starts from an empty staging folder, no source and a clean tool log, so the
    // counts below belong to this version alone.
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    fs::remove_all(source_);
    box_.clearToolCalls();
    makeBundle(installed_, "1.2", "installed");
    makeBundle(source_, staged, "candidate");
    EXPECT_FALSE(install());
    EXPECT_EQ(marker(installed_), "driver 1.2 installed\n");
    const auto calls = box_.toolCalls();
    ASSERT_EQ(calls.size(), 2u);  // copied and verified, never re-owned
    EXPECT_EQ(calls[1].rfind("codesign ", 0), 0u);
    EXPECT_EQ(listNames(staging_), std::vector<std::string>{"VeyraMic.driver"});  // left for the caller
  }
}

// 1.10 must win over 1.9: components compare as numbers, where a text comparison would put "1.10"
// first.
TEST_F(InstallOne, NewerVersionIsSwappedInWithTheOldOneInStaging) {
  // One exchanging rename leaves the old bundle at the staged path; the
  // two-move form sets it aside as ".old" first.
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two moves");
    // Both paths must leave exactly one bundle in HAL and the old one, under the name given below,
    // in staging for the caller.
    fm_.noExchange = !exchange;
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    fs::remove_all(installed_);
    fs::remove_all(source_);
    makeBundle(installed_, "1.9", "old");
    makeBundle(source_, "1.10", "new");
    EXPECT_TRUE(install());
    EXPECT_EQ(marker(installed_), "driver 1.10 new\n");
    EXPECT_EQ(listNames(box_.hal()), std::vector<std::string>{"VeyraMic.driver"});
    const std::string old = exchange ? "VeyraMic.driver" : "VeyraMic.driver.old";
    EXPECT_EQ(listNames(staging_), std::vector<std::string>{old});
    EXPECT_EQ(marker(staging_ / old), "driver 1.9 old\n");
  }
}

TEST_F(InstallOne, FailedExchangeLeavesTheInstalledBundle) {
  // An exchange that throws rather than answering false: its message is the whole error and the
  // installed bundle stays.
  struct FailingExchange : FileManager {
    bool exchange(const fs::path&, const fs::path&) override { throw SystemError("cannot exchange: disk on fire"); }
  } fm;
  auto v = box_.values();
  v.fm = &fm;
  setValues(v);
  makeBundle(installed_, "1.0", "old");
  makeBundle(source_, "2.0", "new");
  EXPECT_EQ(installOneError(), "cannot exchange: disk on fire");
  EXPECT_EQ(marker(installed_), "driver 1.0 old\n");
}

TEST_F(InstallOne, WithoutInstalledBundleAnyVersionIsInstalled) {
  // With nothing installed there is no version to beat.
  makeBundle(source_, "");  // no version entry: reads as "0"
  EXPECT_TRUE(install());
  EXPECT_EQ(version(installed_), "0");
  // Clears the first install and its staged copy so the second run starts as on a fresh system.
  fs::remove_all(installed_);
  fs::remove_all(staging_ / "VeyraMic.driver");
  fs::remove(source_ / "Contents/Info.plist");
  // Without an Info.plist the stand-in codesign has no identifier to check:
  // a signature check that passes stands in for one made with an explicit
  // identifier.
  const auto passing = box_.root() / "passing-codesign";
  writeFile(passing, "#!/bin/sh\nexit 0\n", 0755);
  // box_.values() gives the sandbox defaults again, so fm is pointed back at fm_ alongside the
  // passing codesign.
  auto v = box_.values();
  v.fm = &fm_;
  v.tools.codesign = passing.string();
  setValues(v);
  EXPECT_TRUE(install());
  EXPECT_TRUE(fs::exists(installed_ / "Contents/MacOS/driver"));
}

// A fresh system may lack the plug-in folder (and its parent): it is made
// root:wheel 0755 and the bundle goes in.
TEST_F(InstallOne, MissingPlugInFolderIsCreated) {
  // Removing the parent takes both HAL and the folder above it, so the installer must create two
  // levels.
  fs::remove_all(box_.hal().parent_path());
  makeBundle(source_, "1.0");
  const mode_t umask = ::umask(077);  // the folder gets 0755 whatever the daemon's umask
  const bool installed = install();
  ::umask(umask);
  EXPECT_TRUE(installed);
  // Both levels must be real directories, mode exactly 0755 and owned by uid 0, gid 0, despite the
  // 077 umask set above.
  for (const fs::path& folder : {box_.hal(), box_.hal().parent_path()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_gid, 0u) << folder;
  }
  EXPECT_EQ(marker(installed_), marker(source_));
}

// Whoever can change the plug-in folder, or a folder above it, can replace
// what the audio server loads: a folder not owned by root, one others can
// write, or something else in its place, is refused before anything goes in,
// and left as it is.
TEST_F(InstallOne, PlugInFolderOnlyRootCanChangeOrRefused) {
  // The plug-in folder itself has one wording; a folder above it is named first and then the
  // plug-in folder it leads to.
  const auto refusal = [&](const fs::path& at) {
    if (at == box_.hal())
      return R"j(bad("the audio plug-in folder \")j" + box_.hal().string() +
             R"j(\" is not a folder only root can change"))j";
    return R"j(bad("\")j" + at.string() + R"j(\", on the way to the audio plug-in folder \")j" + box_.hal().string() +
           R"j(\", is not a folder only root can change"))j";
  };
  const auto elsewhere = box_.root() / "elsewhere";
  const auto plugIns = box_.hal().parent_path();
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path refusedAt;
  };
  // Each case builds one bad layout; refusedAt is the folder the error must name, which for the
  // cases on Plug-Ins is the parent even when HAL is fine or missing.
  const Case cases[] = {
      {"owned by another user",
       [&] {
         fs::create_directories(box_.hal());
         ASSERT_EQ(::chown(box_.hal().c_str(), 501, 0), 0);
       },
       box_.hal()},
      {"a file", [&] { writeFile(box_.hal(), "not a folder"); }, box_.hal()},
      {"a link to a root folder",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, box_.hal());
       },
       box_.hal()},
      {"root's, but everyone may write",
       [&] {
         fs::create_directories(box_.hal());
         ASSERT_EQ(::chmod(box_.hal().c_str(), 0777), 0);
       },
       box_.hal()},
      {"root's, with a group of users that may write",
       [&] {
         fs::create_directories(box_.hal());
         ASSERT_EQ(::chown(box_.hal().c_str(), 0, 80), 0);
         ASSERT_EQ(::chmod(box_.hal().c_str(), 0775), 0);
       },
       box_.hal()},
      {"Plug-Ins owned by a user",
       [&] {
         fs::create_directories(box_.hal());
         ASSERT_EQ(::chown(plugIns.c_str(), 501, 20), 0);
       },
       plugIns},
      {"Plug-Ins root's and writable by everyone, HAL missing", [&] { ASSERT_EQ(::chmod(plugIns.c_str(), 01777), 0); },
       plugIns},
      {"a link above",
       [&] {
         fs::create_directories(elsewhere / "HAL");
         fs::rename(plugIns, box_.root() / "Plug-Ins.real");
         fs::create_directory_symlink(elsewhere, plugIns);
       },
       plugIns},
  };
  makeBundle(source_, "1.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh, root-owned Plug-Ins with no HAL and no stray link targets,
    // then applies its own change.
    fs::remove_all(plugIns);
    fs::remove_all(box_.root() / "Plug-Ins.real");
    fs::remove_all(elsewhere);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    fs::create_directories(plugIns);
    c.make();
    EXPECT_EQ(installOneError(), refusal(c.refusedAt));
    // Nothing may land at the plug-in path or through either link into elsewhere.
    EXPECT_FALSE(fs::exists(installed_));
    EXPECT_FALSE(fs::exists(elsewhere / "VeyraMic.driver"));
    EXPECT_FALSE(fs::exists(elsewhere / "HAL/VeyraMic.driver"));
  }
  // The folder that stands for the root is checked too.
  fs::remove_all(plugIns);
  fs::remove_all(elsewhere);
  fs::create_directories(box_.hal());
  const auto rootMode = fs::status(box_.root()).permissions();
  // The root is made writable by everyone and restored before the check, so a failed expectation
  // does not leave the sandbox root open.
  fs::permissions(box_.root(), fs::perms(0777));
  const auto error = installOneError();
  fs::permissions(box_.root(), rootMode);
  EXPECT_EQ(error, refusal(box_.root()));
}

// The plug-in folder is made through descriptors: a link swapped in for the
// folder just made (by whoever could, were a folder above writable) never
// receives root's owner and mode, and nothing goes in through it.
TEST_F(InstallOne, MadePlugInFolderIsNeverReachedThroughALink) {
  fs::remove_all(box_.hal().parent_path());
  makeBundle(source_, "1.0");
  const auto victim = box_.root() / "victim";
  fs::create_directories(victim);
  // A folder of uid 501, mode 0700: if the installer followed the link, its owner or mode would
  // change or the bundle would appear in it.
  ASSERT_EQ(::chown(victim.c_str(), 501, 20), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  bool made = false, swapped = false;
  // Spots the creation of a folder ending in "HAL" by mkdirat or mkdir, and on the very next
  // intercepted call of any kind renames it aside and puts a link to victim in its place;
  // answering false lets every call go through.
  sys::setFaultHook([&](std::string_view call, std::string_view subject) {
    if (!made && (call == "mkdirat" || call == "mkdir") && subject.size() >= 3 &&
        subject.substr(subject.size() - 3) == "HAL") {
      made = true;
    } else if (made && !swapped) {
      // The first call after the folder was made, whatever it is.
      swapped = true;
      fs::rename(box_.hal(), box_.root() / "made");
      fs::create_directory_symlink(victim, box_.hal());
    }
    return false;
  });
  const auto error = installOneError();
  sys::setFaultHook(nullptr);
  // Without the swap the checks below would pass without testing anything.
  ASSERT_TRUE(swapped);
  EXPECT_NE(error.find("is not a folder only root can change"), std::string::npos) << error;
  struct stat st{};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(listNames(victim).empty());
}

// The set-aside succeeds but moving the staged bundle in fails; the old one is moved back from
// ".old".
TEST_F(InstallOne, FailedFinalMoveRestoresTheOldBundle) {
  fm_.noExchange = true;
  makeBundle(installed_, "1.0", "old");
  makeBundle(source_, "2.0", "new");
  fm_.failFrom = staging_ / "VeyraMic.driver";
  const auto error = installOneError();
  EXPECT_NE(error.find("disk on fire"), std::string::npos) << error;
  // Only the failure of the move in is reported; the move back succeeded and adds nothing to the
  // message.
  EXPECT_EQ(error.find(".old\" to"), std::string::npos) << "the error of the move back was reported: " << error;
  EXPECT_EQ(marker(installed_), "driver 1.0 old\n");
  EXPECT_EQ(listNames(box_.hal()), std::vector<std::string>{"VeyraMic.driver"});
  EXPECT_EQ(listNames(staging_), std::vector<std::string>{"VeyraMic.driver"});
}

// failTo also breaks the move back to installed_, leaving HAL empty and the old bundle in staging;
// the error must give both the first failure and where the old bundle now waits.
TEST_F(InstallOne, FailedMoveBackStillReportsTheFailedInstallation) {
  fm_.noExchange = true;
  makeBundle(installed_, "1.0", "old");
  makeBundle(source_, "2.0", "new");
  fm_.failFrom = staging_ / "VeyraMic.driver";
  fm_.failTo = installed_;
  const auto error = installOneError();
  EXPECT_NE(error.find("staging-test/VeyraMic.driver\" to"), std::string::npos) << error;
  EXPECT_NE(error.find("; the previous VeyraMic.driver is kept at \"" + (staging_ / "VeyraMic.driver.old").string() +
                       "\" and is put back by the next pass"),
            std::string::npos)
      << error;
  EXPECT_TRUE(listNames(box_.hal()).empty());
  EXPECT_EQ(listNames(staging_), (std::vector<std::string>{"VeyraMic.driver", "VeyraMic.driver.old"}));
}

// With no bundle installed a failed move in leaves HAL empty, with nothing to restore.
TEST_F(InstallOne, FailedFinalMoveWithoutOldBundleLeavesNone) {
  makeBundle(source_, "2.0");
  fm_.failFrom = staging_ / "VeyraMic.driver";
  EXPECT_NE(installOneError().find("disk on fire"), std::string::npos);
  EXPECT_TRUE(listNames(box_.hal()).empty());
}

TEST_F(InstallOne, FailedSetAsideLeavesTheInstalledBundle) {
  fm_.noExchange = true;
  makeBundle(installed_, "1.0", "old");
  makeBundle(source_, "2.0", "new");
  // The set-aside itself fails, so no move into HAL is ever attempted.
  fm_.failTo = staging_ / "VeyraMic.driver.old";
  EXPECT_NE(installOneError().find("disk on fire"), std::string::npos);
  EXPECT_EQ(marker(installed_), "driver 1.0 old\n");
}

}  // namespace
}  // namespace veyra::helper
