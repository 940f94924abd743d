// This test links no libsoxr of its own: what is mapped is what the core loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/audio_format_converter.h"
#include "core/soxr_library.h"
#include "support/capturing_logger.h"
#include "support/simulated_audio_hardware.h"
#include "utils/loadable_library.h"

namespace brevlo {
namespace {

bool soxrMapped() { return LoadableLibrary::isLoaded(soxrLibraryFile()); }

// The simulated device's format: 48 kHz stereo float.
hw::AudioStreamBasicDescription deviceFormat() { return test::SimulatedAudioHardware().format(); }

// One test, in order: the library can only be loaded once per process.
TEST(SoxrLibrary, IsLoadedByTheFirstConverterThatChangesRateAndNotBefore) {
    test::ScopedLogger logger;
    // A precondition for the rest: if the library were already mapped in this process, the later
    // checks could not show which converter loaded it.
    ASSERT_FALSE(soxrMapped());

    // The target rate equals the device's 48000, so this converter has no rate to change.
    const auto sameRate = AudioFormatConverter::toSampleRate(48000, deviceFormat(), 9600);
    const std::vector<float> silence(2 * 9600, 0.0F);
    std::int64_t written = 0;
    ASSERT_TRUE(sameRate->transform(reinterpret_cast<const std::uint8_t*>(silence.data()),
                                    static_cast<std::int64_t>(silence.size() * sizeof(float)),
                                    [&](const std::uint8_t*, std::int64_t count) { written += count; }));
    // Counted in bytes: 9600 frames of 2 channels at 2 bytes a sample make 38400, half the 76800
    // bytes of float input.
    EXPECT_EQ(written, 9600 * 2 * 2);
    EXPECT_FALSE(soxrMapped()) << "a run at the device's rate maps no resampler";

    // Creating the converter is enough to load the library; the mapping is checked before any
    // audio goes through it.
    const auto converter = AudioFormatConverter::toSampleRate(16000, deviceFormat(), 9600);
    EXPECT_TRUE(soxrMapped());
    written = 0;
    for (int chunk = 0; chunk < 5; ++chunk)
        converter->transform(reinterpret_cast<const std::uint8_t*>(silence.data()),
                             static_cast<std::int64_t>(silence.size() * sizeof(float)),
                             [&](const std::uint8_t*, std::int64_t count) { written += count; });
    // The exact total is only compared after the flush, because a resampler may hold back frames
    // between chunks. Five chunks of 9600 frames are 48000 in and 16000 out, or 64000 bytes.
    converter->flush([&](const std::uint8_t*, std::int64_t count) { written += count; });
    EXPECT_EQ(written, 5 * 3200 * 2 * 2) << "one second in, a third of it out, through the loaded entry points";
}

TEST(SoxrLibrary, AMissingLibraryIsRefusedWithItsReason) {
    std::string error;
    // The reason comes back through `error`, and it must name the file that could not be loaded.
    EXPECT_FALSE(loadSoxrLibrary("libbrevlo-no-such-resampler.so.0", error));
    EXPECT_NE(error.find("libbrevlo-no-such-resampler"), std::string::npos) << error;
}

}  // namespace
}  // namespace brevlo
