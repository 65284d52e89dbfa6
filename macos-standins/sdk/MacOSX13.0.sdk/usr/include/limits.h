// Limits of the C library and the file system (clang's own limits.h adds the
// integer limits).
#pragma once
#define ARG_MAX (1024 * 1024)
#define CHILD_MAX 266
#define LINE_MAX 2048
#define NAME_MAX 255
#define PATH_MAX 1024
#define PIPE_BUF 512
#define IOV_MAX 1024
#define OPEN_MAX 10240
#define SSIZE_MAX __LONG_MAX__
