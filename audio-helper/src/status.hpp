// The status file: how the root daemon tells the main application what it did.
//
// One compact JSON object, keys in ascending order, slashes escaped, no line
// break at the end, permissions 0644:
//
//   {"at":1700000000,"changed":true,"helper":"1","id":"r1",
//    "installed":{"VeyraMic.driver":"1.2","VeyraSpeaker.driver":""},"ok":true,"ready":true}
//
//   at        always   whole seconds since 1970 (cut, not rounded)
//   changed   request  true when the request installed a bundle; false when it failed
//   error     failure  the failure's text, e.g. bad("copy VeyraMic.driver: ditto failed")
//   helper    always   the helper's version, "1"
//   id        request  the request's "id", unchanged
//   installed always   per driver bundle, its version in the plug-in folder, "" when absent
//   ok        request  whether the request succeeded
//   ready     always   true
//
// The file is replaced in one rename, so a reader sees the previous document
// or the new one, never a mix, even after a crash.
//
// A request's outcome stays until another request replaces it. launchd starts
// the daemon again when a pass removes the request it handled; that pass,
// finding no request, only brings the fields written always up to date, so
// the main application polling for its request's "id" still finds it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veyra::helper {

using StatusFields = std::map<std::string, std::variant<std::string, bool>>;

// Never fails: a document that cannot be written leaves the old one.
void writeStatus(const StatusFields& fields);

// The request fields ("id", "ok", "changed", "error") of a status document,
// when it holds one of the two request shapes; nothing otherwise.
std::optional<StatusFields> requestOutcome(std::string_view document);

// For a pass without requests: writes the status with the request fields of
// the current file kept, or with the base fields alone when it holds no
// request outcome (or cannot be read). Never fails.
void refreshStatus();

}  // namespace veyra::helper
