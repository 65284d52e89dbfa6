// The calling task's own port. Apple's header reads it from a variable the
// system sets up before main; mach_task_self() is a macro over it.
#pragma once
#include <mach/mach_types.h>
#include <sys/cdefs.h>

__BEGIN_DECLS
extern mach_port_t mach_task_self_;
__END_DECLS
#define mach_task_self() mach_task_self_
