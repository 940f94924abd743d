// A library opened by name while the program runs, rather than linked: dlopen on POSIX systems
// (loadable_library_posix.cpp), LoadLibrary on Windows (loadable_library_windows.cpp).
#pragma once

#include <string>

namespace brevlo {

class LoadableLibrary {
public:
    // Opens `file` as the system looks such libraries up; null, with the reason in `error`, when
    // it cannot be opened.
    static void* open(const char* file, std::string& error);
    // The address of the exported `name` in an opened library, or null.
    static void* symbol(void* library, const char* name);
    static void close(void* library);
    // Whether the process has `file` loaded already; loads nothing.
    static bool isLoaded(const char* file);
};

}  // namespace brevlo
