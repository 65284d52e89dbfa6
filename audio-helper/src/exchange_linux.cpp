// The exchanging rename of Linux (glibc 2.28 and later).
#include "exchange.hpp"

#include "sys.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace veyra::helper {

ExchangeResult exchangePaths(const char* a, const char* b) {
  if (sys::faulted("renameat2", a)) return ExchangeResult::failed;
  if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return ExchangeResult::done;
  // EINVAL: the file system has no exchange; ENOSYS: the kernel has none.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return ExchangeResult::unsupported;
  return ExchangeResult::failed;
}

}  // namespace veyra::helper
