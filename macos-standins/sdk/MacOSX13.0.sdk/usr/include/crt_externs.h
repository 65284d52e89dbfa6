// The process's arguments and environment as a bundle or a library reaches
// them: only a program's own link may name "environ" directly.
#pragma once
#include <sys/cdefs.h>
__BEGIN_DECLS
char*** _NSGetEnviron(void);
char*** _NSGetArgv(void);
int* _NSGetArgc(void);
__END_DECLS
