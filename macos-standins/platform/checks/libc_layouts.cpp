// Apple's layout of the C library and Mach types that GoogleTest hands to
// the system when the tests are cross-built for macOS (struct timeval to
// gettimeofday, a task's thread list to vm_deallocate), and the target
// macros it reads. Compiled against the stand-in SDK for each macOS slice.
#include <TargetConditionals.h>
#include <mach/mach_init.h>
#include <mach/task.h>
#include <mach/vm_map.h>
#include <sys/time.h>

#include <cstddef>

static_assert(TARGET_OS_MAC == 1 && TARGET_OS_OSX == 1 && TARGET_OS_IPHONE == 0, "macOS, not an embedded system");
#if defined(__arm64__)
static_assert(TARGET_CPU_ARM64 == 1 && TARGET_CPU_X86_64 == 0, "the Apple silicon slice");
#else
static_assert(TARGET_CPU_ARM64 == 0 && TARGET_CPU_X86_64 == 1, "the Intel slice");
#endif

static_assert(offsetof(struct timeval, tv_sec) == 0 && sizeof(timeval::tv_sec) == 8,
              "timeval.tv_sec is a 64-bit time_t at 0");
static_assert(offsetof(struct timeval, tv_usec) == 8 && sizeof(timeval::tv_usec) == 4,
              "timeval.tv_usec is 32 bits at 8");
static_assert(sizeof(struct timeval) == 16 && alignof(struct timeval) == 8, "timeval takes 16 bytes");

static_assert(sizeof(mach_port_t) == 4 && sizeof(natural_t) == 4, "a port name is a 32-bit unsigned integer");
static_assert(static_cast<mach_port_t>(-1) > 0, "a port name is unsigned");
static_assert(sizeof(thread_act_t) == 4 && sizeof(task_t) == 4 && sizeof(vm_map_t) == 4,
              "tasks, threads and maps are ports");
static_assert(sizeof(mach_msg_type_number_t) == 4, "a message count is natural_t");
static_assert(sizeof(vm_address_t) == 8 && sizeof(vm_size_t) == 8, "addresses and sizes in a task's map are 64 bits");
static_assert(sizeof(kern_return_t) == 4 && KERN_SUCCESS == 0, "kern_return_t is int, 0 on success");
