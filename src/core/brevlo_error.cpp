/*
 * Builds the text of errors on demand, from the case and the value or PID list stored with it.
 */
#include "core/brevlo_error.h"

#include "utils/number_text.h"

namespace brevlo {

const char* Error::what() const noexcept {
    try {
        // Kept in a member because the returned pointer must outlive this call; the next what() on
        // the same object rewrites it. Building the text can throw, which would end the program in
        // a noexcept function, hence the literal fallback.
        whatText_ = text();
    } catch (...) {
        return "error";
    }
    return whatText_.c_str();
}

BrevloError BrevloError::pidTranslationFailed(std::vector<std::int32_t> pids) {
    // The value stays 0 because text() prints the PID list for this case.
    BrevloError error(Case::pidTranslationFailed, 0);
    error.failedPIDs_ = std::move(pids);
    return error;
}

std::string BrevloError::text() const {
    switch (case_) {
        case Case::tapCreationFailed: return "tapCreationFailed(" + std::to_string(value_) + ")";
        case Case::aggregateDeviceCreationFailed:
            return "aggregateDeviceCreationFailed(" + std::to_string(value_) + ")";
        case Case::tapAssignmentFailed: return "tapAssignmentFailed(" + std::to_string(value_) + ")";
        case Case::pidTranslationFailed: return "pidTranslationFailed(" + formatList(failedPIDs_) + ")";
        case Case::deviceFormatUnavailable: return "deviceFormatUnavailable(" + std::to_string(value_) + ")";
        case Case::ioProcCreationFailed: return "ioProcCreationFailed(" + std::to_string(value_) + ")";
        case Case::deviceStartFailed: return "deviceStartFailed(" + std::to_string(value_) + ")";
        case Case::setupFailed: return "setupFailed";
    }
    return "unknown";
}

}  // namespace brevlo
