// Whole-file reads and writes for fixtures. Each throws when the file system
// refuses, so a fixture that was not made fails the test where it was made.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veyra::test {

// Writes `bytes` to `path` (its folders made as needed) with permissions `mode`.
void writeFile(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::filesystem::path& path);
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> listNames(const std::filesystem::path& folder);

}  // namespace veyra::test
