/*
 * Turns raw status integers into log fields and run loop codes into enum values.
 */
#include "platform/coreaudio/core_audio_codes.h"

namespace brevlo::coreaudio {

std::optional<std::string> fourCharCodeText(std::uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The highest byte comes first: 0x21686f67 shifted by 24, 16, 8 and 0 gives "!hog".
        const auto c = static_cast<unsigned char>(code >> (24 - 8 * i));
        // One unprintable byte rejects the whole code: -50 is 0xffffffce, which fails at its first
        // byte.
        if (c < 0x20 || c > 0x7e) return std::nullopt;
        text[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return text;
}

void appendStatus(LogContext& context, hw::OSStatus status) {
    context.emplace_back("status", std::to_string(status));
    // The cast keeps the bit pattern of a negative status.
    if (auto code = fourCharCodeText(static_cast<std::uint32_t>(status))) context.emplace_back("status_code", *code);
}

hw::RunLoopResult runLoopResultFromCode(std::int32_t code) {
    switch (code) {
        case static_cast<std::int32_t>(hw::RunLoopResult::finished): return hw::RunLoopResult::finished;
        case static_cast<std::int32_t>(hw::RunLoopResult::stopped): return hw::RunLoopResult::stopped;
        case static_cast<std::int32_t>(hw::RunLoopResult::handledSource): return hw::RunLoopResult::handledSource;
        default: return hw::RunLoopResult::timedOut;
    }
}

}  // namespace brevlo::coreaudio
