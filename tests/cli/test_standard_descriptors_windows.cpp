// The standard descriptors as Windows hands them over: a closed standard input or error gets NUL,
// a closed standard output is refused and left empty, and both outputs end up in binary mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include "cli/standard_descriptors.h"

namespace brevlo {
namespace {

// Closes `fd` for the length of one call, then puts the original back.
bool reserveWithClosed(int fd, bool& openAfter) {
    const int saved = ::_dup(fd);
    EXPECT_GE(saved, 0);
    ::_close(fd);
    const bool reserved = reserveStandardDescriptors();
    openAfter = ::_get_osfhandle(fd) != -1;
    ::_dup2(saved, fd);
    ::_close(saved);
    return reserved;
}

TEST(StandardDescriptorsOnWindows, AClosedInputOrErrorGetsNulAndAClosedOutputIsRefused) {
    const struct {
        const char* name;
        int fd;
        bool reserved;
        bool openAfter;
    } cases[] = {
        {"standard input", 0, true, true},
        {"standard output", 1, false, false},
        {"standard error", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool openAfter = false;
        EXPECT_EQ(reserveWithClosed(c.fd, openAfter), c.reserved);
        EXPECT_EQ(openAfter, c.openAfter);
    }
}

TEST(StandardDescriptorsOnWindows, BothOutputsAreBinary) {
    ::_setmode(1, _O_TEXT);
    ::_setmode(2, _O_TEXT);
    ASSERT_TRUE(reserveStandardDescriptors());
    // _setmode answers the mode it replaces.
    EXPECT_EQ(::_setmode(1, _O_TEXT), _O_BINARY);
    EXPECT_EQ(::_setmode(2, _O_TEXT), _O_BINARY);
}

}  // namespace
}  // namespace brevlo
