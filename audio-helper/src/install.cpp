#include "install.hpp"

#include "file_manager.hpp"
#include "helper_error.hpp"
#include "run.hpp"
#include "text.hpp"
#include "values.hpp"
#include "version.hpp"

#include <tuple>

namespace veyra::helper {
namespace {

// Tool output in a message is cut to its first 200 user-perceived characters.
constexpr std::size_t kToolOutputCharacters = 200;

std::string toolOutput(const RunResult& result) { return firstCharacters(result.output, kToolOutputCharacters); }

}  // namespace

bool installOne(const std::string& name, const std::string& identifier, const std::filesystem::path& source,
                const std::filesystem::path& staging) {
  const ProgramValues& v = values();
  FileManager& fm = *v.fm;
  const auto sourceBundle = source / name;
  const auto stagedBundle = staging / name;
  const auto installedBundle = v.hal / name;

  if (!fm.isFolder(sourceBundle)) throw HelperError::bad(name + " is missing in the request");

  const RunResult copy = run(v.tools.ditto, {sourceBundle.string(), stagedBundle.string()});
  if (copy.status != 0) throw HelperError::bad("copy " + name + ": " + toolOutput(copy));

  // Checked on every call, also when the installed bundle turns out current.
  const RunResult check = run(v.tools.codesign,
                              {"--verify", "--strict", "--deep", "-R=" + requirement(identifier), stagedBundle.string()});
  if (check.status != 0) throw HelperError::bad(name + " is not signed by Ondrel: " + toolOutput(check));

  const bool replacing = fm.exists(installedBundle);
  if (replacing && !newer(version(stagedBundle), version(installedBundle))) return false;

  // The audio server must load files only root can change; a failure here
  // still installs, as the copy was made by root in the first place.
  std::ignore = run(v.tools.chown, {"-R", "root:wheel", stagedBundle.string()});

  // The backup lies in the staging folder, so it goes with it and no ".old"
  // item ever shows up in the plug-in folder.
  const auto backup = staging / (name + ".old");
  if (replacing) fm.move(installedBundle, backup);
  try {
    fm.move(stagedBundle, installedBundle);
  } catch (...) {
    if (fm.exists(backup)) {
      try {
        fm.move(backup, installedBundle);
      } catch (...) {
        // The error that matters is the failed installation; the old bundle
        // stays in the staging folder.
      }
    }
    throw;
  }
  return true;
}

}  // namespace veyra::helper
