// The process's environment as a bundle or a library reaches it: only a
// program's own link may name "environ" directly.
#pragma once
#include <sys/cdefs.h>
__BEGIN_DECLS
char*** _NSGetEnviron(void);
__END_DECLS
