/*
 * Whole-file binary reads and writes for fixtures, each throwing on failure, and a folder listing
 * that returns nothing instead of throwing.
 */
#include "veyra/test/files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veyra::test {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes, unsigned mode) {
  // Missing folders are made first; create_directories throws if it cannot make them.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // The mode is applied only after writing, so a new file given a mode without write permission
  // still receives its content.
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
  // Any iteration error, such as a missing folder, ends the loop quietly, keeping the names read
  // so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace veyra::test
