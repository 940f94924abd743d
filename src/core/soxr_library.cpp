#include "core/soxr_library.h"

#include "utils/loadable_library.h"

namespace brevlo {

namespace {

// The name each platform's runtime package installs the library under (its soname, or its
// install name on macOS): a package that depends on that package finds it. On Windows the DLL
// that libsoxr's own build makes, shipped beside the program.
#if defined(__APPLE__)
constexpr const char* kSoxrLibraryFile = "libsoxr.0.dylib";
#elif defined(_WIN32)
constexpr const char* kSoxrLibraryFile = "libsoxr.dll";
#else
constexpr const char* kSoxrLibraryFile = "libsoxr.so.0";
#endif

template <typename Function>
bool lookUp(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(LoadableLibrary::symbol(handle, name));
    if (function == nullptr) error = std::string(name) + " is missing from the resampler library";
    return function != nullptr;
}

}  // namespace

std::optional<SoxrLibrary> loadSoxrLibrary(const char* file, std::string& error) {
    void* handle = LoadableLibrary::open(file, error);
    if (handle == nullptr) return std::nullopt;
    SoxrLibrary library;
    if (!lookUp(handle, "soxr_create", library.create, error) ||
        !lookUp(handle, "soxr_process", library.process, error) ||
        !lookUp(handle, "soxr_delete", library.destroy, error) || !lookUp(handle, "soxr_delay", library.delay, error) ||
        !lookUp(handle, "soxr_io_spec", library.ioSpec, error) ||
        !lookUp(handle, "soxr_quality_spec", library.qualitySpec, error) ||
        !lookUp(handle, "soxr_runtime_spec", library.runtimeSpec, error)) {
        LoadableLibrary::close(handle);
        return std::nullopt;
    }
    return library;
}

const char* soxrLibraryFile() { return kSoxrLibraryFile; }

const SoxrLibrary* soxrLibrary(std::string* error) {
    struct Loaded {
        std::string error;
        std::optional<SoxrLibrary> library;
        Loaded() : library(loadSoxrLibrary(soxrLibraryFile(), error)) {}
    };
    static const Loaded loaded;
    if (!loaded.library && error) *error = loaded.error;
    return loaded.library ? &*loaded.library : nullptr;
}

}  // namespace brevlo
