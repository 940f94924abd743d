// libsoxr, loaded when the first converter is made rather than at start-up. A run that converts
// no rate (the default: the device's own rate) then never maps it, nor the OpenMP runtime that
// the distribution's build of it needs: together about 0.4 MB of the 10 MB that a capturing
// brevlo holds resident.
#pragma once

#include <soxr.h>

#include <optional>
#include <string>

namespace brevlo {

// The libsoxr entry points the converter calls.
struct SoxrLibrary {
    decltype(&::soxr_create) create = nullptr;
    decltype(&::soxr_process) process = nullptr;
    decltype(&::soxr_delete) destroy = nullptr;
    decltype(&::soxr_delay) delay = nullptr;
    decltype(&::soxr_io_spec) ioSpec = nullptr;
    decltype(&::soxr_quality_spec) qualitySpec = nullptr;
    decltype(&::soxr_runtime_spec) runtimeSpec = nullptr;
};

// Loads `file` and looks up every entry point; on failure says why in `error`. The library stays
// loaded for the life of the process.
std::optional<SoxrLibrary> loadSoxrLibrary(const char* file, std::string& error);

// The file the product loads: the name the runtime package installs the library under.
const char* soxrLibraryFile();

// The product's libsoxr, loaded once by the first caller (thread-safe); null, with the reason in
// `error` if given, when it cannot be loaded.
const SoxrLibrary* soxrLibrary(std::string* error = nullptr);

}  // namespace brevlo
