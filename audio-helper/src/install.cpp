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

// The audio plug-in folder is the system's, but nothing promises that a
// fresh system has it: a missing one is made as the system would make it,
// root:wheel 0755. One that exists must be a real folder owned by root, or
// whoever owns it could swap the bundles the audio server loads as root.
void preparePlugInFolder() {
  const ProgramValues& v = values();
  FileManager& fm = *v.fm;
  if (!fm.inspect(v.hal)) fm.createFolder(v.hal, true, 0755, v.bundleOwner.user, v.bundleOwner.group);
  const auto folder = fm.inspect(v.hal);
  if (!folder || !folder->folder || folder->owner != v.bundleOwner.user)
    throw HelperError::bad("the audio plug-in folder \"" + v.hal.string() + "\" is not a folder owned by root");
}

}  // namespace

bool installOne(const std::string& name, const std::string& identifier, const std::filesystem::path& source,
                const std::filesystem::path& staging) {
  const ProgramValues& v = values();
  FileManager& fm = *v.fm;
  const auto sourceBundle = source / name;
  const auto stagedBundle = staging / name;
  const auto installedBundle = v.hal / name;

  // The folder is named: the requester sees which path it should have filled.
  if (!fm.isFolder(sourceBundle))
    throw HelperError::bad(name + " is missing in the request: no folder " + sourceBundle.string());

  const RunResult copy = run(v.tools.ditto, {sourceBundle.string(), stagedBundle.string()}, v.limits.copy);
  if (copy.status != 0) throw HelperError::bad("copy " + name + ": " + toolOutput(copy));
  // What gets verified and moved must be the copy itself: a link (to the
  // requester's folder) or anything else is refused.
  const auto staged = fm.inspect(stagedBundle);
  if (!staged || !staged->folder) throw HelperError::bad("copy " + name + ": the copy is not a bundle folder");

  // Checked on every call, also when the installed bundle turns out current.
  const RunResult check =
      run(v.tools.codesign, {"--verify", "--strict", "--deep", "-R=" + requirement(identifier), stagedBundle.string()},
          v.limits.verify);
  if (check.status != 0) throw HelperError::bad(name + " is not signed by Ondrel: " + toolOutput(check));

  const bool replacing = fm.exists(installedBundle);
  if (replacing && !newer(version(stagedBundle), version(installedBundle))) return false;

  // The audio server must load files only root can change. The tool's own
  // outcome does not count; the bundle's owner afterwards does: a copy that
  // kept the requester's ownership is never installed.
  preparePlugInFolder();
  std::ignore = run(v.tools.chown, {"-R", "root:wheel", stagedBundle.string()}, v.limits.owner);
  const auto owned = fm.inspect(stagedBundle);
  if (!owned || !owned->folder || owned->owner != v.bundleOwner.user || owned->group != v.bundleOwner.group)
    throw HelperError::bad(name + " is not owned by root:wheel after the change of owner");

  if (!replacing) {
    fm.move(stagedBundle, installedBundle);
    return true;
  }
  // One exchanging rename: the plug-in folder holds the old or the new
  // bundle at every instant, and the old one ends up at the staged path,
  // which goes with the staging folder.
  if (fm.exchange(stagedBundle, installedBundle)) return true;

  // Where the file system cannot exchange: two moves, the old bundle set
  // aside in the staging folder first. Between them the plug-in folder lacks
  // the bundle; a pass that was ended there puts the backup back when the
  // next one starts.
  const auto backup = staging / (name + ".old");
  fm.move(installedBundle, backup);
  try {
    fm.move(stagedBundle, installedBundle);
  } catch (const std::exception& failed) {
    try {
      fm.move(backup, installedBundle);
    } catch (...) {
      // The backup is now the only copy of the old bundle: the caller keeps
      // the staging folder, and the next pass puts it back.
      throw SystemError(errorText(failed) + "; the previous " + name + " is kept at \"" + backup.string() +
                        "\" and is put back by the next pass");
    }
    throw;
  }
  return true;
}

}  // namespace veyra::helper
