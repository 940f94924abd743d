// One libFuzzer target per JSON decoder (chosen at build time). Beyond not crashing, whatever
// decodes must encode again and decode to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/message.h"
#include "support/message_decoder.h"

namespace {

using namespace brevlo;
using namespace brevlo::test;

// A NaN or infinite rate has no JSON form, so the message target leaves such a payload before
// encoding it again. A payload of another type has no rate and passes.
[[maybe_unused]] bool finiteRate(const Payload& payload) {
    const auto* metadata = std::get_if<AudioStreamMetadata>(&payload);
    return metadata == nullptr || std::isfinite(metadata->sampleRate());
}

// Unlike assert, this also works in a build with NDEBUG, and libFuzzer reports the abort as a
// crash together with its input.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
#if defined(FUZZ_DECODE_MESSAGE)
        const Message message = decodeMessage(text);
        if (message.data() && !finiteRate(*message.data())) return 0;
        const Message again = decodeMessage(encodeJSON(message));
        check(again.type() == message.type() && again.data() == message.data());
        // The encoded text holds milliseconds, so finer digits of the first timestamp are gone
        // after one round. floor rounds toward the past also before 1970, where a cast would round
        // toward zero: -0.5 ms becomes -1 ms, not 0.
        check(again.timestamp() == std::chrono::floor<std::chrono::milliseconds>(message.timestamp()));
#elif defined(FUZZ_DECODE_LOG_DATA)
        const LogData logData = decodeLogData(text);
        std::string json;
        encodeJSON(logData, json);
        check(decodeLogData(json) == logData);
#elif defined(FUZZ_DECODE_METADATA)
        const AudioStreamMetadata metadata = decodeAudioStreamMetadata(text);
        if (!std::isfinite(metadata.sampleRate())) return 0;
        std::string json;
        encodeJSON(metadata, json);
        check(decodeAudioStreamMetadata(json) == metadata);
#else
#error "choose a decoder"
#endif
    } catch (const DecodingError&) {
    }
    return 0;
}
