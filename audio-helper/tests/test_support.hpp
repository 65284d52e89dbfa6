// Scratch folders, sandbox roots and small fixtures for the helper's tests.
// A scratch folder is removed after a passing test and kept (its path
// printed) after a failing one.
#pragma once

#include "run.hpp"
#include "values.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veyra::helper::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const fs::path& path);
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> listNames(const fs::path& folder);

// A driver bundle folder with an XML Info.plist carrying `shortVersion` as
// CFBundleShortVersionString (none when empty) and a small executable.
void makeBundle(const fs::path& bundle, const std::string& shortVersion, const std::string& marker = "");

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
  void clearToolCalls() const;
  // Makes a stand-in tool fail, for every call or only when its last
  // argument's name is `onlyFor`, printing `output`.
  void failTool(const std::string& tool, const std::string& output, const std::string& onlyFor = "") const;
  // Program values for calling the library in-process against this root.
  ProgramValues values() const;

 private:
  TempDir dir_;
};

// What fn wrote to the standard output descriptor.
std::string captureStdout(const std::function<void()>& fn);

}  // namespace veyra::helper::testing
