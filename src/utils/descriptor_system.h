// What the descriptor writers take from the system: poll()'s record and flags, and how many bytes
// a pipe takes whole or not at all. Windows has no poll() on descriptors: there the record is our
// own, with WSAPOLLFD's flag values (winsock2.h), and systemPoll waits for a descriptor's writer
// thread.
#pragma once

#include <sys/types.h>

#if defined(_WIN32)
#include <cstddef>
#else
#include <limits.h>
#include <poll.h>
#endif

namespace brevlo {

#if defined(_WIN32)
struct pollfd {
    int fd;
    short events;
    short revents;
};
using nfds_t = unsigned long;
#ifndef POLLERR
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004
#define POLLOUT 0x0010
#endif
// Linux's PIPE_BUF: the writer thread of a pipe (nonblocking_descriptor_windows.cpp) takes any
// write up to its buffer's size whole or not at all, and its buffer is larger.
constexpr std::size_t kPipeWriteWhole = 4096;
#else
using ::nfds_t;
using ::pollfd;
constexpr std::size_t kPipeWriteWhole = PIPE_BUF;
#endif

// The system's poll(), where there is one: the writers' wait for a descriptor to take more.
int systemPoll(pollfd* fds, nfds_t count, int timeoutMilliseconds);

}  // namespace brevlo
