// Opening files and file-descriptor control, with the platform's flag values.
#pragma once
#include <sys/types.h>

#define O_RDONLY 0x00000000
#define O_WRONLY 0x00000001
#define O_RDWR 0x00000002
#define O_ACCMODE 0x00000003
#define O_NONBLOCK 0x00000004
#define O_APPEND 0x00000008
#define O_SYNC 0x00000080
#define O_NOFOLLOW 0x00000100
#define O_CREAT 0x00000200
#define O_TRUNC 0x00000400
#define O_EXCL 0x00000800
#define O_NOCTTY 0x00020000
#define O_DIRECTORY 0x00100000
#define O_SYMLINK 0x00200000
#define O_DSYNC 0x00400000
#define O_CLOEXEC 0x01000000
// Fails when any component of the path is a symbolic link (macOS 11 and later).
#define O_NOFOLLOW_ANY 0x20000000

#define AT_FDCWD -2
#define AT_EACCESS 0x0010
#define AT_SYMLINK_NOFOLLOW 0x0020
#define AT_SYMLINK_FOLLOW 0x0040
#define AT_REMOVEDIR 0x0080

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
// Asks the drive itself to write its buffers to permanent storage (fsync
// stops at the drive).
#define F_FULLFSYNC 51
#define F_DUPFD_CLOEXEC 67
#define FD_CLOEXEC 1

__BEGIN_DECLS
int open(const char* path, int oflag, ...);
int openat(int fd, const char* path, int oflag, ...);
int creat(const char* path, mode_t mode);
int fcntl(int fildes, int cmd, ...);
__END_DECLS
