/*
 * Scatter and gather I/O: readv and writev move several buffers in one call.
 */
#pragma once
#include <sys/types.h>
#ifdef __cplusplus
extern "C" {
#endif
struct iovec {
  void* iov_base;
  size_t iov_len;
};
ssize_t readv(int, const struct iovec*, int);
ssize_t writev(int, const struct iovec*, int);
#ifdef __cplusplus
}
#endif
