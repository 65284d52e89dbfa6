// Sandbox roots and the one fixture of the helper's tests, on top of the
// shared scratch folders and file helpers.
#pragma once

#include "file_manager.hpp"
#include "run.hpp"
#include "sys.hpp"
#include "values.hpp"

#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veyra::helper_test {

namespace fs = std::filesystem;
using helper::ProgramValues;
using helper::RunResult;
using veyra::test::listNames;
using veyra::test::readFile;
using veyra::test::ScratchFolder;
using veyra::test::writeFile;

// A driver bundle folder with an XML Info.plist carrying `shortVersion` as
// CFBundleShortVersionString (none when empty) and `identifier` as
// CFBundleIdentifier (by default the one the helper wants for the bundle's
// file name, which the stand-in codesign checks), and a small executable
// whose content is "driver <shortVersion> <marker>\n".
void makeBundle(const fs::path& bundle, const std::string& shortVersion, const std::string& marker = "",
                const std::string& identifier = "");
// What makeBundle wrote into a bundle's executable.
std::string marker(const fs::path& bundle);

// A sandbox root laid out by tools/make-sandbox around the sandbox build.
class Sandbox {
 public:
  Sandbox();
  const fs::path& root() const { return dir_.path(); }
  fs::path hal() const { return root() / "Library/Audio/Plug-Ins/HAL"; }
  fs::path requests() const { return root() / "Users/Shared/Veyra/requests"; }
  fs::path support() const { return root() / "Library/Application Support/Veyra"; }
  fs::path statusFile() const { return support() / "audio-helper.json"; }
  // A folder outside the request folder for request sources.
  fs::path drop() const { return root() / "drop"; }

  // Runs the sandboxed helper executable.
  RunResult helper(const std::vector<std::string>& arguments) const;
  // The lines the stand-in tools recorded, in order.
  std::vector<std::string> toolCalls() const;
  // Whether `tool` was called since the record was last cleared.
  bool calledTool(const std::string& tool) const;
  void clearToolCalls() const;
  // Makes a stand-in tool fail, for every call or only when its last
  // argument's name is `onlyFor`, printing `output`.
  void failTool(const std::string& tool, const std::string& output, const std::string& onlyFor = "") const;
  // Program values for calling the library in-process against this root.
  ProgramValues values() const;
  // Installs VeyraMic.driver from drop/ through `staging` (made when
  // missing) with the values in force: the error's text, or "(no error)".
  std::string micInstallError(const fs::path& staging) const;

 private:
  ScratchFolder dir_{"veyra-helper-test"};
};

// A test against a sandbox root of its own: requests, their sources, the
// status file, and the library called in-process as root.
class SandboxTest : public ::testing::Test {
 protected:
  // A source folder below drop/ with both bundles of `version`, marked with
  // the folder's name.
  fs::path source(const std::string& name, const std::string& version) const;
  // A request file `name` in the request folder.
  void request(const std::string& name, const std::string& id, const fs::path& source) const;
  nlohmann::json status() const;
  // The staging folders left in the support folder.
  std::vector<std::string> stagingFolders() const;
  // The library's values for this sandbox as root, optionally with another
  // file manager.
  ProgramValues asRoot(helper::FileManager* fm = nullptr) const;

  Sandbox box_;
};

// One in-process daemon pass with `values` in a child process, `hook`
// seeing (and able to fail) every file-system call and tool start; the
// child's wait status.
int passInChild(const ProgramValues& values, const helper::sys::FaultHook& hook);

// What fn wrote to the standard output descriptor.
std::string captureStdout(const std::function<void()>& fn);

}  // namespace veyra::helper_test
