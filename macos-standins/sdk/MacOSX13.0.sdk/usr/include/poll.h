// Waiting for file descriptors.
#pragma once
#include <sys/cdefs.h>

// The caller sets fd and events; poll fills in revents with what occurred.
struct pollfd {
  int fd;
  short events;
  short revents;
};
typedef unsigned int nfds_t;
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
// The same bit as POLLOUT, so asking for one asks for both.
#define POLLWRNORM POLLOUT

__BEGIN_DECLS
int poll(struct pollfd fds[], nfds_t nfds, int timeout);
__END_DECLS
