// Symbol variants of the C library. The Intel slice still carries the
// 32-bit-inode forms of the calls that hand out struct stat or struct dirent
// under their plain names; the 64-bit-inode forms, whose layouts these headers
// declare, are the "$INODE64" names. Apple silicon has only the latter, under
// the plain names. A few calls keep their standard-conforming behaviour under
// a "$DARWIN_EXTSN" name on both slices.
#pragma once

#define __DARWIN_STRINGIFY(x) #x
#if defined(__x86_64__)
#define __DARWIN_INODE64(sym) __asm("_" __DARWIN_STRINGIFY(sym) "$INODE64")
#else
#define __DARWIN_INODE64(sym)
#endif
#define __DARWIN_EXTSN(sym) __asm("_" __DARWIN_STRINGIFY(sym) "$DARWIN_EXTSN")

#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#else
#define __BEGIN_DECLS
#define __END_DECLS
#endif
