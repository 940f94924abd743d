// LoadLibraryA with the default search order: the program's own folder first, where the zip puts
// the libraries it ships beside the program (Microsoft's "Dynamic-link library search order").
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "utils/loadable_library.h"

namespace brevlo {

void* LoadableLibrary::open(const char* file, std::string& error) {
    HMODULE module = ::LoadLibraryA(file);
    if (module == nullptr) error = std::string("cannot load ") + file + ": error " + std::to_string(::GetLastError());
    return reinterpret_cast<void*>(module);
}

void* LoadableLibrary::symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void LoadableLibrary::close(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

bool LoadableLibrary::isLoaded(const char* file) { return ::GetModuleHandleA(file) != nullptr; }

}  // namespace brevlo
