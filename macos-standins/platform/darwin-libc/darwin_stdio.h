// What Darwin's <stdio.h> declares beyond glibc's and the helper's Apple-only
// files call: the renames with options. glibc's header cannot be wrapped (the
// C++ library reaches it with #include_next), so the builds here that compile
// those files force-include this one (target darwin_libc); libSystem's
// stand-in implements the calls over renameat2.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Darwin's values (the cross build's SDK declares the same).
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004

// 0, or -1 with errno. RENAME_SWAP exchanges two existing entries in one step
// (ENOTSUP where the volume cannot); RENAME_EXCL fails with EEXIST when `to`
// exists; both together, or any other bit, is EINVAL.
__attribute__((visibility("default"))) int renamex_np(const char* from, const char* to, unsigned int flags);
__attribute__((visibility("default"))) int renameatx_np(int fromfd, const char* from, int tofd, const char* to,
                                                        unsigned int flags);

#ifdef __cplusplus
}
#endif
