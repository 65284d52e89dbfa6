// Memory mappings. Only the calls: nothing built against this SDK maps
// memory itself, so the protection and mapping flags are left out until
// something needs them (their values then come from Apple's header).
#pragma once
#include <sys/types.h>

__BEGIN_DECLS
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t len);
__END_DECLS
