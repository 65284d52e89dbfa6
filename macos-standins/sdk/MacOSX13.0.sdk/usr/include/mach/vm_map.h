// Calls on a task's address space: giving memory back.
#pragma once
#include <mach/mach_types.h>
#include <sys/cdefs.h>

__BEGIN_DECLS
kern_return_t vm_deallocate(vm_map_t target_task, vm_address_t address, vm_size_t size);
__END_DECLS
