// Stand-in for <dispatch/dispatch.h>: the semaphore calls that src/utils/wake_event.cpp makes,
// with the documented C types (in C++ without Objective-C, dispatch objects are plain pointers
// released with dispatch_release).
#pragma once

#include <stdint.h>

typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef uint64_t dispatch_time_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

#ifdef __cplusplus
extern "C" {
#endif
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
void dispatch_release(void* object);
#ifdef __cplusplus
}
#endif
