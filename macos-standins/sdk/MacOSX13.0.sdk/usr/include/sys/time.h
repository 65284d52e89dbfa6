// Time of day in seconds and microseconds.
#pragma once
#include <sys/types.h>
#include <time.h>

struct timeval {
  time_t tv_sec;
  suseconds_t tv_usec;  // 32 bits on both slices; the structure is padded to 16 bytes
};

__BEGIN_DECLS
int gettimeofday(struct timeval* tp, void* tzp);
__END_DECLS
