// The Objective-C runtime's basic types.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct objc_class* Class;
typedef struct objc_object {
  Class isa;
}* id;
typedef struct objc_selector* SEL;
typedef id (*IMP)(id, SEL, ...);
// BOOL is a signed char on Intel Macs and a C bool on Apple silicon: the two
// slices differ in type encodings and in C++ mangling of BOOL parameters.
#if defined(__x86_64__)
typedef signed char BOOL;
#else
typedef bool BOOL;
#endif
#define YES __objc_yes
#define NO __objc_no
#ifndef nil
#define nil ((id)0)
#endif
#ifndef Nil
#define Nil ((Class)0)
#endif
#define OBJC_EXPORT extern __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif
OBJC_EXPORT const char* sel_getName(SEL sel);
OBJC_EXPORT SEL sel_registerName(const char* str);
OBJC_EXPORT const char* object_getClassName(id obj);
#ifdef __cplusplus
}
#endif
