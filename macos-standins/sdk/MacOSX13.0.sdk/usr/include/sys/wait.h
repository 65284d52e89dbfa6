// Waiting for child processes, and reading their wait status.
#pragma once
#include <sys/types.h>

// Options for waitpid, combined with OR. With WNOHANG it returns 0 at once when no child has
// changed state.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
// The status is read through its address, so each macro below needs the status variable itself,
// not an expression.
#define _W_INT(w) (*(int*)&(w))
#define _WSTATUS(x) (_W_INT(x) & 0177)
#define _WSTOPPED 0177
// A status of 0x0100 has its low seven bits 0, so WIFEXITED holds and WEXITSTATUS gives 1.
#define WEXITSTATUS(x) ((_W_INT(x) >> 8) & 0x000000ff)
#define WSTOPSIG(x) (_W_INT(x) >> 8)
#define WIFCONTINUED(x) (_WSTATUS(x) == _WSTOPPED && WSTOPSIG(x) == 0x13)
#define WIFSTOPPED(x) (_WSTATUS(x) == _WSTOPPED && WSTOPSIG(x) != 0x13)
#define WIFEXITED(x) (_WSTATUS(x) == 0)
#define WIFSIGNALED(x) (_WSTATUS(x) != _WSTOPPED && _WSTATUS(x) != 0)
#define WTERMSIG(x) (_WSTATUS(x))

__BEGIN_DECLS
pid_t wait(int* stat_loc);
pid_t waitpid(pid_t pid, int* stat_loc, int options);
__END_DECLS
