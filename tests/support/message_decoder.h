// Reads the JSON lines of standard error back into messages. Brevlo itself only writes them: the
// decoder lives here, linked by the tests, the fuzzers and the benchmarks, and never by the
// programs. Any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "log/message.h"

namespace brevlo::test {

// Malformed JSON, a missing key, a wrong type, a number out of range or an unknown message type.
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::optional<MessageType> messageTypeFromText(std::string_view text);

Message decodeMessage(std::string_view json);
LogData decodeLogData(std::string_view json);
AudioStreamMetadata decodeAudioStreamMetadata(std::string_view json);

}  // namespace brevlo::test
