// The exchanging rename of macOS (renamex_np with RENAME_SWAP, macOS 10.12
// and later; APFS and HFS+ support it).
#include "exchange.hpp"

#include "sys.hpp"

#include <cerrno>
#include <cstdio>

namespace veyra::helper {

ExchangeResult exchangePaths(const char* a, const char* b) {
  if (sys::faulted("renamex_np", a)) return ExchangeResult::failed;
  if (::renamex_np(a, b, RENAME_SWAP) == 0) return ExchangeResult::done;
  // ENOTSUP: a volume format without the swap.
  if (errno == ENOTSUP || errno == EINVAL) return ExchangeResult::unsupported;
  return ExchangeResult::failed;
}

}  // namespace veyra::helper
