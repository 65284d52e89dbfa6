// Starting processes.
#pragma once
#include <signal.h>
#include <sys/types.h>

// Opaque handles: each is set up by its _init call, changed only through the calls below, and
// released by its _destroy call.
typedef void* posix_spawnattr_t;
typedef void* posix_spawn_file_actions_t;

// Bits for posix_spawnattr_setflags, combined with OR. The process group, signal mask and default
// signals set below take effect only when their flag is set.
#define POSIX_SPAWN_RESETIDS 0x0001
#define POSIX_SPAWN_SETPGROUP 0x0002
#define POSIX_SPAWN_SETSIGDEF 0x0004
#define POSIX_SPAWN_SETSIGMASK 0x0008
// Apple's own bits: SETEXEC replaces the calling process instead of starting another, and
// CLOEXEC_DEFAULT closes every descriptor that no file action names.
#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

__BEGIN_DECLS
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* file_actions,
                const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]);
// Like posix_spawn, but a name without a slash is searched for along PATH.
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* file_actions,
                 const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]);
int posix_spawn_file_actions_init(posix_spawn_file_actions_t* file_actions);
int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* file_actions);
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* file_actions, int filedes, int newfiledes);
int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t* file_actions, int filedes);
int posix_spawnattr_init(posix_spawnattr_t* attr);
int posix_spawnattr_destroy(posix_spawnattr_t* attr);
int posix_spawnattr_setflags(posix_spawnattr_t* attr, short flags);
int posix_spawnattr_setpgroup(posix_spawnattr_t* attr, pid_t pgroup);
int posix_spawnattr_setsigmask(posix_spawnattr_t* attr, const sigset_t* sigmask);
int posix_spawnattr_setsigdefault(posix_spawnattr_t* attr, const sigset_t* sigdefault);
__END_DECLS
