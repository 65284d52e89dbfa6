// The main application's side of a request: one request file written into
// the request folder so that the root daemon acts on it, and so that no other
// local user can redirect, replace or foresee it.
//
// The request folder is shared ground, so:
// - the folder is opened one component at a time from "/" without following
//   a link, and every folder on the way, the request folder included, must be
//   owned by root or by the caller, and writable by no one else unless it
//   has the sticky bit (then others may add entries but not rename or remove
//   ours). A folder someone else made first, or one anyone may change, is
//   refused rather than used;
// - the request is written to a hidden temporary name (the daemon ignores
//   names starting with "."), created exclusively through the open folder
//   without following a link, private to the caller (the daemon reads it as
//   root), synced, checked to still be the file that was written, and renamed
//   to NAME.json without replacing anything there: one rename, so a pass
//   launchd starts meanwhile sees no request or the whole one;
// - what the daemon would discard without a word (4096 bytes or more, text
//   that is not UTF-8, anything its own request rules reject) is refused
//   before anything is written, by those very rules;
// - the id is a fresh random UUID unless the caller gives one, so no other
//   user can plant an outcome for an id the application waits for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veyra::helper {

// Why a request was not written.
class RequestRefused : public std::runtime_error {
 public:
  enum class Reason {
    request,  // the name, id or source cannot make a request the daemon takes
    folder,   // the request folder is refused or cannot be written
  };
  RequestRefused(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// Writes the request {"id", "source"} as `name`.json into `folder` (an
// absolute path) and returns its id: `id` when given, else a fresh random
// UUID. `name` is letters, digits, ".", "_" and "-", not starting with ".".
// Throws RequestRefused; nothing is left in the folder then.
std::string writeRequest(const std::filesystem::path& folder, const std::string& name, const std::string& source,
                         const std::optional<std::string>& id = std::nullopt);

// A fresh random UUID (version 4) in canonical upper-case text.
std::string randomUuid();

namespace request_writer_testing {

// Called at each step of a write with the step's name ("create": before the
// temporary file is made; "write": after; "rename": before the rename;
// "renamed": after it), the open request folder and the entry the step acts
// on, so that a test can race the writer between steps.
using StepHook = std::function<void(std::string_view step, int folder, const std::string& entry)>;
void setStepHook(StepHook hook);

}  // namespace request_writer_testing

}  // namespace veyra::helper
