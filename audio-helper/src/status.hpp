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
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace veyra::helper {

using StatusFields = std::map<std::string, std::variant<std::string, bool>>;

// Never fails: a document that cannot be written leaves the old one.
void writeStatus(const StatusFields& fields);

}  // namespace veyra::helper
