// The exclusive rename and the random source of macOS (renameatx_np with
// RENAME_EXCL, macOS 10.12 and later; arc4random_buf, which cannot fail).
#include "request_writer_platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace veyra::helper {

int renameExclusive(int folder, const char* from, const char* to) {
  return ::renameatx_np(folder, from, folder, to, RENAME_EXCL);
}

bool randomBytes(void* buffer, std::size_t size) {
  ::arc4random_buf(buffer, size);
  return true;
}

}  // namespace veyra::helper
