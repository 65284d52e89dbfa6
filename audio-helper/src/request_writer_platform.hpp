// What writing a request needs of the platform, one small file each:
// request_writer_linux.cpp (renameat2 RENAME_NOREPLACE, getrandom) and
// request_writer_macos.cpp (renameatx_np RENAME_EXCL, arc4random_buf).
#pragma once

#include <cstddef>

namespace veyra::helper {

// Renames entry `from` of the open folder `folder` to `to` in the same
// folder, failing with EEXIST (and changing nothing) when anything is at
// `to`. 0 on success, -1 with errno set otherwise.
int renameExclusive(int folder, const char* from, const char* to);

// Fills `buffer` with bytes from the system's random source; false when it
// cannot.
bool randomBytes(void* buffer, std::size_t size);

}  // namespace veyra::helper
