/*
 * Hands the dynamic loader's handles out as plain pointers; each successful open takes a reference
 * that close() gives back.
 */
#include <dlfcn.h>

#include "utils/loadable_library.h"

namespace brevlo {

void* LoadableLibrary::open(const char* file, std::string& error) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason ? reason : std::string("cannot load ") + file;
    }
    return handle;
}

void* LoadableLibrary::symbol(void* library, const char* name) { return ::dlsym(library, name); }

void LoadableLibrary::close(void* library) { ::dlclose(library); }

bool LoadableLibrary::isLoaded(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD still takes a reference when it finds the library, so the probe must drop it.
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

}  // namespace brevlo
