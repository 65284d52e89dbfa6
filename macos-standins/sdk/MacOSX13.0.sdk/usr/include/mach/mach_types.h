// The Mach kernel's port and memory types as a task sees them on the 64-bit
// slices: a port name is a 32-bit unsigned integer, an address or size in a
// task's map is pointer-sized.
#pragma once
#include <mach/mach_time.h>  // kern_return_t, KERN_SUCCESS
#include <stdint.h>

typedef unsigned int natural_t;
typedef natural_t mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t task_inspect_t;
typedef mach_port_t thread_t;
typedef mach_port_t thread_act_t;
typedef thread_act_t* thread_act_array_t;
typedef mach_port_t vm_map_t;
typedef natural_t mach_msg_type_number_t;
typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_size_t;
typedef vm_offset_t vm_address_t;
