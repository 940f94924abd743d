#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/audio_format_manager.h"
#include "core/brevlo_error.h"
#include "support/capturing_logger.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

using test::LogEntry;
using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

std::vector<LogEntry> linesNamed(const std::vector<LogEntry>& entries, const std::string& message) {
    std::vector<LogEntry> out;
    for (const auto& e : entries)
        if (e.message == message) out.push_back(e);
    return out;
}

TEST(GetDeviceFormat, WaitsForLivenessThenRetriesTheFormatRead) {
    const char* notReady = "------- not ready; retrying...";
    const char* retry = "------- Failed to get stream format after device ready check, retrying...";
    const struct {
        const char* name;
        const char* scenario;
        int livenessChecks;
        std::optional<int> polls;  // absent: the timeout line instead
        int formatReads;
        bool succeeds;
    } cases[] = {
        {"alive at once", "", 1, 1, 1, true},
        {"alive at the fifth check", "dead_checks=4", 5, 5, 1, true},
        {"alive at the last check", "dead_checks=19", 20, 20, 1, true},
        {"never alive, format read all the same", "dead_checks=forever", 20, std::nullopt, 1, true},
        {"liveness value 2 is never alive", "alive_value=2", 20, std::nullopt, 1, true},
        {"liveness read fails", "dead_checks=forever,dead_status=-50", 20, std::nullopt, 1, true},
        {"format read fails once", "format_failures=1", 1, 1, 2, true},
        {"format read fails twice", "format_failures=2", 1, 1, 3, true},
        {"format read fails three times", "format_failures=3", 1, 1, 3, false},
        {"never alive and no format", "dead_checks=forever,format_failures=5", 20, std::nullopt, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        SimulatedAudioHardware hardware(SimulatedScenario::parse(c.scenario));
        hw::AudioObjectID device = 0;
        ASSERT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);
        const std::string deviceText = std::to_string(device);

        std::optional<hw::AudioStreamBasicDescription> format;
        try {
            format = AudioFormatManager::getDeviceFormat(hardware, device);
            EXPECT_TRUE(c.succeeds);
            EXPECT_EQ(*format, hardware.format());
        } catch (const BrevloError& error) {
            EXPECT_FALSE(c.succeeds);
            EXPECT_EQ(error, BrevloError::deviceFormatUnavailable(device));
        }

        // A pause follows every failed check but the last, and every failed read but the last.
        std::vector<std::string> expectedCalls;
        for (int check = 1; check <= c.livenessChecks; ++check) {
            if (check > 1) expectedCalls.push_back("sleepFor(0.1)");
            expectedCalls.push_back("getDeviceIsAlive(" + deviceText + ")");
        }
        for (int read = 1; read <= c.formatReads; ++read) {
            if (read > 1) expectedCalls.push_back("sleepFor(0.02)");
            expectedCalls.push_back("getDeviceInputStreamFormat(" + deviceText + ")");
        }
        auto calls = hardware.calls();
        calls.erase(calls.begin());  // createAggregateDevice
        EXPECT_EQ(calls, expectedCalls);

        const auto entries = logger->entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].message, "Waiting for audio device to become ready");
        EXPECT_EQ(entries[0].context, (LogContext{{"device_id", deviceText}}));
        EXPECT_EQ(logger->count("Checked device validity"), static_cast<std::size_t>(c.livenessChecks));
        EXPECT_EQ(logger->count(notReady), static_cast<std::size_t>(c.livenessChecks - 1));
        if (c.polls) {
            EXPECT_EQ(logger->find("Audio device is ready")->context,
                      (LogContext{{"device_id", deviceText}, {"polls", std::to_string(*c.polls)}}));
            EXPECT_EQ(logger->count("Device did not become ready within timeout, proceeding anyway"), 0U);
        } else {
            EXPECT_EQ(logger->count("Audio device is ready"), 0U);
            const auto timeout = logger->find("Device did not become ready within timeout, proceeding anyway");
            ASSERT_TRUE(timeout.has_value());
            EXPECT_EQ(timeout->type, MessageType::info);
            EXPECT_EQ(timeout->context, (LogContext{{"device_id", deviceText}, {"timeout_seconds", "2.0"}}));
        }

        const int failedReads = c.succeeds ? c.formatReads - 1 : c.formatReads;
        const auto retries = linesNamed(entries, retry);
        ASSERT_EQ(retries.size(), static_cast<std::size_t>(failedReads));
        for (int i = 0; i < failedReads; ++i) {
            EXPECT_EQ(retries[i].type, MessageType::info);
            EXPECT_EQ(retries[i].context, (LogContext{{"attempt", std::to_string(i + 1)},
                                                      {"max_retries", "3"},
                                                      {"status", std::to_string(hw::kAudioHardwareNotRunningError)},
                                                      {"device_id", deviceText}}));
        }
        if (c.succeeds) {
            EXPECT_EQ(entries.back().message, "Successfully retrieved device format");
            EXPECT_EQ(entries.back().context, (LogContext{{"attempt", std::to_string(c.formatReads)}}));
        } else {
            EXPECT_EQ(entries.back().type, MessageType::error);
            EXPECT_EQ(entries.back().message, "Failed to get device format after device readiness check and retries");
            EXPECT_EQ(entries.back().context,
                      (LogContext{{"device_id", deviceText}, {"device_was_ready", c.polls ? "true" : "false"}}));
        }
    }
}

hw::AudioStreamBasicDescription makeFormat(double rate, std::uint32_t flags, std::uint32_t channels,
                                           std::uint32_t bits) {
    hw::AudioStreamBasicDescription f;
    f.mSampleRate = rate;
    f.mFormatID = hw::kAudioFormatLinearPCM;
    f.mFormatFlags = flags;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    f.mBytesPerFrame = channels * bits / 8;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    return f;
}

TEST(LogFormatInfo, DescribesEveryFieldInItsTextForm) {
    const struct {
        hw::AudioStreamBasicDescription format;
        LogContext context;
    } cases[] = {
        {makeFormat(48000, 9, 2, 32),
         {{"channels", "2"},
          {"sample_rate", "48000.0"},
          {"bits_per_channel", "32"},
          {"format_id", "1819304813"},
          {"format_flags", "0x00000009"},
          {"bytes_per_frame", "8"}}},
        {makeFormat(22050.5, 0x2C, 1, 16),
         {{"channels", "1"},
          {"sample_rate", "22050.5"},
          {"bits_per_channel", "16"},
          {"format_id", "1819304813"},
          {"format_flags", "0x0000002c"},
          {"bytes_per_frame", "2"}}},
    };
    for (const auto& c : cases) {
        ScopedLogger logger;
        AudioFormatManager::logFormatInfo(c.format);
        const auto entries = logger->entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].type, MessageType::debug);
        EXPECT_EQ(entries[0].message, "Using device's native format");
        EXPECT_EQ(entries[0].context, c.context);
    }
}

TEST(CreateMetadata, EncodingFollowsTheFloatFlagAlone) {
    const struct {
        hw::AudioStreamBasicDescription format;
        bool isFloat;
        const char* encoding;
    } cases[] = {
        {makeFormat(48000, hw::kAudioFormatFlagIsFloat | hw::kAudioFormatFlagIsPacked, 2, 32), true, "pcm_f32le"},
        {makeFormat(96000, hw::kAudioFormatFlagIsFloat, 1, 64), true, "pcm_f32le"},
        {makeFormat(16000, 12, 1, 16), false, "pcm_s16le"},
        {makeFormat(44100, 12, 2, 24), false, "pcm_s16le"},
        {makeFormat(44100, 12, 2, 32), false, "pcm_s16le"},
    };
    for (const auto& c : cases) {
        const AudioStreamMetadata metadata = AudioFormatManager::createMetadata(c.format);
        EXPECT_EQ(metadata,
                  AudioStreamMetadata(c.format.mSampleRate, c.format.mChannelsPerFrame, c.format.mBitsPerChannel,
                                      c.isFloat, "audio", std::nullopt, std::nullopt, c.encoding));
    }
}

}  // namespace
}  // namespace brevlo
