// Reading folders; entries with 64-bit inode numbers.
#pragma once
#include <sys/types.h>

// One entry as readdir returns it: d_name is NUL-terminated within its 1024 bytes, d_namlen gives
// its length without the terminator, and d_type holds one of the DT_ codes below.
struct dirent {
  __uint64_t d_ino;
  __uint64_t d_seekoff;
  __uint16_t d_reclen;
  __uint16_t d_namlen;
  __uint8_t d_type;
  char d_name[1024];
};
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

typedef struct __dirstream DIR;

__BEGIN_DECLS
DIR* opendir(const char* path) __DARWIN_INODE64(opendir);
DIR* fdopendir(int fd) __DARWIN_INODE64(fdopendir);
struct dirent* readdir(DIR* dirp) __DARWIN_INODE64(readdir);
void rewinddir(DIR* dirp) __DARWIN_INODE64(rewinddir);
int closedir(DIR* dirp);
int dirfd(DIR* dirp);
__END_DECLS
