#include "test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace veyra::helper::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "veyra-helper-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The root of a sandbox is found through its real path; keep it free of links.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr && test->result()->Failed()) {
    std::fprintf(stderr, "kept scratch folder %s\n", path_.c_str());
    return;
  }
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> listNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void makeBundle(const fs::path& bundle, const std::string& shortVersion, const std::string& marker) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>com.ondrel.audio</string>\n";
  if (!shortVersion.empty())
    plist += "\t<key>CFBundleShortVersionString</key>\n\t<string>" + shortVersion + "</string>\n";
  plist += "</dict>\n</plist>\n";
  writeFile(bundle / "Contents/Info.plist", plist);
  writeFile(bundle / "Contents/MacOS/driver", "driver " + shortVersion + " " + marker + "\n", 0755);
}

Sandbox::Sandbox() {
  const RunResult made =
      run("/bin/bash", {VEYRA_HELPER_TOOLS "/make-sandbox", root().string(), VEYRA_HELPER_SANDBOX_BINARY});
  if (made.status != 0) throw std::runtime_error("make-sandbox failed: " + made.output);
  fs::create_directories(drop());
}

RunResult Sandbox::helper(const std::vector<std::string>& arguments) const {
  return run((root() / "veyra-audio-helper").string(), arguments);
}

std::vector<std::string> Sandbox::toolCalls() const {
  std::vector<std::string> lines;
  std::ifstream in(root() / "tools.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Sandbox::clearToolCalls() const {
  std::error_code ignored;
  fs::remove(root() / "tools.log", ignored);
}

void Sandbox::failTool(const std::string& tool, const std::string& output, const std::string& onlyFor) const {
  writeFile(root() / "fail" / (onlyFor.empty() ? tool : tool + "@" + onlyFor), output);
}

ProgramValues Sandbox::values() const {
  Placement p;
  p.team = "ABCDE12345";
  p.hal = hal();
  p.requests = requests();
  p.support = support();
  p.tools = {(root() / "usr/bin/ditto").string(), (root() / "usr/bin/codesign").string(),
             (root() / "usr/sbin/chown").string(), (root() / "bin/launchctl").string(),
             (root() / "usr/bin/killall").string()};
  return makeValues(p, {"veyra-audio-helper"});
}

std::string captureStdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(capture), STDOUT_FILENO);
  fn();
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

}  // namespace veyra::helper::testing
