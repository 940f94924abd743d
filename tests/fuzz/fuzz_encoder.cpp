// The log-line encoder on any bytes: every line must parse as JSON (which also requires UTF-8),
// and its texts must come back as the input with each ill-formed sequence replaced by U+FFFD.
// nlohmann's serializer, which makes the same replacement, is the reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/message.h"
#include "support/message_decoder.h"

namespace {

using namespace brevlo;
using namespace brevlo::test;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string replaced(const std::string& text) {
    const std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(json).get<std::string>();
}

// Message, context key and context value, separated by 0x1E bytes; missing parts are empty.
std::string_view nextPart(std::string_view& rest) {
    const std::size_t end = rest.find('\x1e');
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string message(nextPart(rest));
    const std::string key(nextPart(rest));
    const std::string value(rest);

    const Message original(MessageType::debug, LogData{message, LogContext{{key, value}}});
    const std::string line = encodeJSON(original);
    check(line.find('\n') == std::string::npos);
    check(nlohmann::json::accept(line));

    const Message decoded = decodeMessage(line);
    const auto* logData = std::get_if<LogData>(&*decoded.data());
    check(logData != nullptr && logData->context && logData->context->size() == 1);
    check(logData->message == replaced(message));
    check(logData->context->front().first == replaced(key));
    check(logData->context->front().second == replaced(value));

    std::string metadataLine;
    encodeJSON(AudioStreamMetadata(48000, 2, 32, true, message, key, value, "pcm_f32le"), metadataLine);
    const AudioStreamMetadata metadata = decodeAudioStreamMetadata(metadataLine);
    check(metadata.captureMode() == replaced(message) && metadata.deviceName() == replaced(key) &&
          metadata.deviceUID() == replaced(value));
    return 0;
}
