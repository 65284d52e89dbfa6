/*
 * Keeps the one fault hook every wrapper asks; when it answers true, faulted sets errno to EIO.
 */
#include "sys.hpp"

#include <cerrno>
#include <utility>

namespace veyra::helper::sys {
namespace {
FaultHook gHook;
}

void setFaultHook(FaultHook hook) { gHook = std::move(hook); }

bool faulted(std::string_view call, std::string_view subject) {
  if (!gHook || !gHook(call, subject)) return false;
  errno = EIO;
  return true;
}

}  // namespace veyra::helper::sys
