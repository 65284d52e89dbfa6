// Calls on a task: the list of its threads. The list is allocated in the
// caller's address space; the caller frees it with vm_deallocate.
#pragma once
#include <mach/mach_types.h>
#include <sys/cdefs.h>

__BEGIN_DECLS
kern_return_t task_threads(task_inspect_t target_task, thread_act_array_t* act_list,
                           mach_msg_type_number_t* act_listCnt);
__END_DECLS
