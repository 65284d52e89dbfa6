#include "test_support.hpp"

#include "daemon.hpp"
#include "helper_error.hpp"
#include "install.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace veyra::helper_test {

using helper::makeValues;
using helper::Placement;
using helper::run;

void makeBundle(const fs::path& bundle, const std::string& shortVersion, const std::string& marker,
                const std::string& identifier) {
  const std::string name = bundle.filename().string();
  // An explicit identifier wins; otherwise the bundle's file name picks the mic or speaker
  // identifier, and any other name gets the generic one.
  const std::string id = !identifier.empty()             ? identifier
                         : name == "VeyraMic.driver"     ? "com.ondrel.audio.mic"
                         : name == "VeyraSpeaker.driver" ? "com.ondrel.audio.speaker"
                                                         : "com.ondrel.audio";
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" +
      id + "</string>\n";
  // An empty version leaves the key out entirely, so tests can build bundles with no short
  // version.
  if (!shortVersion.empty())
    plist += "\t<key>CFBundleShortVersionString</key>\n\t<string>" + shortVersion + "</string>\n";
  plist += "</dict>\n</plist>\n";
  writeFile(bundle / "Contents/Info.plist", plist);
  // The executable holds the version and the marker so that marker() can tell which source an
  // installed bundle came from; mode 0755 keeps it executable.
  writeFile(bundle / "Contents/MacOS/driver", "driver " + shortVersion + " " + marker + "\n", 0755);
}

// Returns the whole text including the newline, e.g. "driver 1.2 a\n" for version 1.2 and marker
// a.
std::string marker(const fs::path& bundle) { return readFile(bundle / "Contents/MacOS/driver"); }

Sandbox::Sandbox() {
  const RunResult made =
      run("/bin/bash", {VEYRA_HELPER_TOOLS "/make-sandbox", root().string(), VEYRA_HELPER_SANDBOX_BINARY});
  // A nonzero exit of the script aborts construction with its output, so no test runs against a
  // half-built root.
  if (made.status != 0) throw std::runtime_error("make-sandbox failed: " + made.output);
  fs::create_directories(drop());
}

RunResult Sandbox::helper(const std::vector<std::string>& arguments) const {
  return run((root() / "veyra-audio-helper").string(), arguments);
}

std::vector<std::string> Sandbox::toolCalls() const {
  std::vector<std::string> lines;
  // A missing log opens as a failed stream and the loop yields an empty list.
  std::ifstream in(root() / "tools.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Sandbox::calledTool(const std::string& tool) const {
  for (const auto& line : toolCalls())
    if (line.rfind(tool + " ", 0) == 0) return true;
  return false;
}

void Sandbox::clearToolCalls() const {
  std::error_code ignored;
  // The error code swallows a missing log, so clearing twice does not throw.
  fs::remove(root() / "tools.log", ignored);
}

void Sandbox::failTool(const std::string& tool, const std::string& output, const std::string& onlyFor) const {
  writeFile(root() / "fail" / (onlyFor.empty() ? tool : tool + "@" + onlyFor), output);
}

ProgramValues Sandbox::values() const {
  Placement p;
  p.root = root();
  p.team = "ABCDE12345";
  p.hal = hal();
  p.requests = requests();
  p.support = support();
  p.tools = {(root() / "usr/bin/ditto").string(), (root() / "usr/bin/codesign").string(),
             (root() / "usr/sbin/chown").string(), (root() / "bin/launchctl").string(),
             (root() / "usr/bin/killall").string()};
  return makeValues(p, {"veyra-audio-helper"});
}

std::string Sandbox::micInstallError(const fs::path& staging) const {
  fs::create_directories(staging);
  // Any exception from installOne becomes its error text, so callers compare plain strings.
  try {
    helper::installOne("VeyraMic.driver", "com.ondrel.audio.mic", drop(), staging);
  } catch (const std::exception& e) {
    return helper::errorText(e);
  }
  return "(no error)";
}

fs::path SandboxTest::source(const std::string& name, const std::string& version) const {
  const auto dir = box_.drop() / name;
  // Both bundles carry the folder name as their marker.
  makeBundle(dir / "VeyraMic.driver", version, name);
  makeBundle(dir / "VeyraSpeaker.driver", version, name);
  return dir;
}

void SandboxTest::request(const std::string& name, const std::string& id, const fs::path& source) const {
  writeFile(box_.requests() / name, nlohmann::json{{"id", id}, {"source", source.string()}}.dump());
}

nlohmann::json SandboxTest::status() const { return nlohmann::json::parse(readFile(box_.statusFile())); }

std::vector<std::string> SandboxTest::stagingFolders() const {
  std::vector<std::string> out;
  // Only names starting "staging-" count, so other entries such as the status file are skipped.
  for (const auto& n : listNames(box_.support()))
    if (n.rfind("staging-", 0) == 0) out.push_back(n);
  return out;
}

ProgramValues SandboxTest::asRoot(helper::FileManager* fm) const {
  auto v = box_.values();
  if (fm != nullptr) v.fm = fm;
  // The real user id reads as 0 whatever the process actually runs as.
  v.realUserId = [] { return uid_t{0}; };
  return v;
}

int passInChild(const ProgramValues& values, const helper::sys::FaultHook& hook) {
  // The fork keeps the values, the fault hook and the daemon's exit out of the test process; _exit
  // skips the parent's atexit handlers and leaves its stdio buffers unflushed in the child.
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    helper::setValues(values);
    helper::sys::setFaultHook(hook);
    ::_exit(helper::daemon());
  }
  int wstatus = 0;
  // The raw wait status is returned; callers decode the exit code or the signal themselves.
  if (::waitpid(child, &wstatus, 0) != child) throw std::runtime_error("waitpid failed");
  return wstatus;
}

std::string captureStdout(const std::function<void()>& fn) {
  // Flushing first keeps output that is already buffered out of the capture.
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(capture), STDOUT_FILENO);
  fn();
  // Flushing again before restoring pushes what fn wrote through stdio into the temporary file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  std::fseek(capture, 0, SEEK_SET);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) out.append(buffer, n);
  std::fclose(capture);
  return out;
}

}  // namespace veyra::helper_test
