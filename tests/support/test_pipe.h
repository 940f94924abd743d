// An anonymous pipe for tests that read what a writer of ours wrote, in bytes as they were
// written: test_pipe_posix.cpp, test_pipe_windows.cpp (binary mode, so no CR LF is folded).
#pragma once

namespace brevlo::test {

// fds[0] reads, fds[1] writes; both plain C descriptors (read, write, close). False on failure.
bool makePipe(int fds[2]);

}  // namespace brevlo::test
