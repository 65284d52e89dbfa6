// One pass of the root daemon over the request folder.
//
// Request file: a file "<anything>.json" (not starting with ".") directly in
// the request folder, holding fewer than 4096 bytes of one JSON object with
// string members "id" (any text) and "source" (an absolute path of a folder
// holding VeyraMic.driver and VeyraSpeaker.driver). Requests are taken in name
// order; an invalid one is removed without a status; for a valid one both
// bundles are installed through a private staging folder, the status file is
// written, and the staging folder and the request are removed. The audio
// server is restarted once at the end when a request changed a bundle. A pass
// that finds no request refreshes the status and keeps the last outcome.
#pragma once

#include <cstdint>
#include <string>

namespace veyra::helper {

// Returns the exit status: 1 when not running as root, otherwise 0.
std::int32_t daemon();

// A new random UUID in canonical upper-case form (8-4-4-4-12).
std::string newUuidText();

}  // namespace veyra::helper
