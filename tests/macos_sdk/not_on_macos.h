// Forced in front of every file that scripts/check-macos checks for the macOS build: the host's C
// library is glibc, which offers Linux's own calls beside POSIX's, and a call that macOS lacks
// would only fail on a Mac. The headers that declare them are read first; then the functions are
// poisoned (any later use is an error) and the macros removed (a use is undeclared; `#if defined`
// reads false, as on macOS).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#pragma GCC poison pipe2 dup3 accept4 ppoll eventfd eventfd_read eventfd_write signalfd timerfd_create
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait memfd_create prctl gettid sched_getcpu
#pragma GCC poison clock_nanosleep pthread_getattr_np pthread_timedjoin_np pthread_tryjoin_np sigtimedwait

#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef RUSAGE_THREAD
#undef O_PATH
#undef O_TMPFILE
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_RAW
