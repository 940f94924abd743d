/*
 * Drives AudioBuffer, a ring that takes audio blocks of varying length and hands them out as
 * chunks of one fixed length, and checks its sizes, its refusals and the bytes that pass through.
 * The flow tests append bytes from a CountingSource, drain them with processChunks and let a
 * CountingSink compare them with the same endless sequence. Source and sink each keep their own
 * position, so they have to start together, one pair for each ring. A ScopedLogger captures the
 * messages that refusals are expected to leave.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/audio_buffer.h"
#include "support/capturing_logger.h"

namespace brevlo {
namespace {

// Packs the whole frame into one channel, so 8 bytes per frame become 64 bits per channel. The
// size is not checked here, because the refusal tests need descriptions with 0 or 0xFFFFFFFF bytes
// per frame.
hw::AudioStreamBasicDescription format(double sampleRate, std::uint32_t bytesPerFrame) {
    hw::AudioStreamBasicDescription f;
    f.mSampleRate = sampleRate;
    f.mFormatID = hw::kAudioFormatLinearPCM;
    f.mFormatFlags = hw::kAudioFormatFlagIsFloat | hw::kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = bytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = bytesPerFrame;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 8 * bytesPerFrame;
    return f;
}

// Bytes 0, 1, ... 250, 0, 1, ...: a period prime to every size used here, so that a chunk taken
// from the wrong place, twice or out of order never matches.
class CountingSource {
public:
    // The count must not be negative, since it is cast to an unsigned size. The position carries
    // over between calls, so blocks join without a seam: 250 bytes end with 249, and the next call
    // starts with 250, then 0.
    std::vector<std::uint8_t> next(std::int64_t count) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(position_++ % 251);
        return bytes;
    }

private:
    std::uint64_t position_ = 0;
};

// The position advances on a wrong byte too, so one damaged byte counts once, while a lost or
// doubled byte shifts the sequence and makes the bytes after it wrong as well.
class CountingSink {
public:
    // Returns how many bytes of the chunk broke the sequence.
    std::int64_t take(const std::uint8_t* bytes, std::int64_t count) {
        std::int64_t wrong = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            if (bytes[i] != static_cast<std::uint8_t>(position_++ % 251)) ++wrong;
        }
        return wrong;
    }
    std::uint64_t received() const { return position_; }

private:
    std::uint64_t position_ = 0;
};

// Takes the bytes from the source whether or not the ring accepts them. A refused block would
// leave a gap in the sequence, so callers append only what fits.
void appendFrom(AudioBuffer& ring, CountingSource& source, std::int64_t count) {
    const auto bytes = source.next(count);
    ring.append(bytes.data(), count);
}

TEST(AudioBufferSizes, FollowTheFormatAndDuration) {
    // A chunk is sample rate times duration, cut to whole frames, times the frame size: 48000 x
    // 0.2 is 9600 frames, x 8 bytes is 76800. The ring holds ten seconds: 48000 x 10 x 8 is
    // 3840000.
    const struct {
        double sampleRate;
        std::uint32_t bytesPerFrame;
        double chunkDuration;
        std::int64_t bytesPerChunk;
        std::int64_t maxBufferSize;
    } cases[] = {
        {48000, 8, 0.2, 76800, 3840000},
        // 0.7 x 44100 is 30869.999999999996: truncated, not rounded.
        {44100, 4, 0.7, 30869 * 4, 1764000},
        {48000, 4, 5.0, 960000, 1920000},
        // The ring counts whole hertz only; the chunk uses the exact rate.
        {44100.9, 8, 0.2, 8820 * 8, 3528000},
        {48000, 8, 10.0, 3840000, 3840000},
        {1, 4, 1.0, 4, 40},
    };
    for (const auto& c : cases) {
        const AudioBuffer ring(format(c.sampleRate, c.bytesPerFrame), c.chunkDuration);
        EXPECT_EQ(ring.bytesPerChunk(), c.bytesPerChunk) << c.sampleRate << " Hz, " << c.chunkDuration << " s";
        EXPECT_EQ(ring.maxBufferSize(), c.maxBufferSize) << c.sampleRate << " Hz, " << c.chunkDuration << " s";
        EXPECT_EQ(ring.availableBytes(), 0);
    }
}

TEST(AudioBufferSizes, RefusesFormatsWithNoChunkOrNoRing) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    using Case = AudioBufferError::Case;
    // 48000 x 0.00001 is 0.48 frames, which cuts to zero and counts as too short. At 0.5 Hz the
    // chunk is below one frame too, but the format is what gets blamed. In the last row the chunk
    // is only about 4 frames, yet ten seconds of such frames are more bytes than an int64 can
    // count.
    const struct {
        double sampleRate;
        std::uint32_t bytesPerFrame;
        double chunkDuration;
        Case expected;
        const char* text;
    } cases[] = {
        {48000, 8, 0.00001, Case::chunkShorterThanOneFrame, "chunkShorterThanOneFrame"},
        {48000, 8, 0.0, Case::chunkShorterThanOneFrame, "chunkShorterThanOneFrame"},
        {48000, 8, -0.2, Case::chunkShorterThanOneFrame, "chunkShorterThanOneFrame"},
        {48000, 8, nan, Case::unsupportedFormat, "unsupportedFormat"},
        {48000, 8, inf, Case::unsupportedFormat, "unsupportedFormat"},
        {48000, 8, 1e300, Case::unsupportedFormat, "unsupportedFormat"},
        // A chunk longer than the ten-second ring could never be completed.
        {48000, 8, 10.5, Case::unsupportedFormat, "unsupportedFormat"},
        {0, 8, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {0.5, 8, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {-48000, 8, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {nan, 8, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {inf, 8, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {48000, 0, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {1e18, 8, 0.2, Case::unsupportedFormat, "unsupportedFormat"},
        {4e17, 0xFFFFFFFF, 1e-17, Case::unsupportedFormat, "unsupportedFormat"},
    };
    for (const auto& c : cases) {
        test::ScopedLogger logger;
        try {
            AudioBuffer ring(format(c.sampleRate, c.bytesPerFrame), c.chunkDuration);
            ADD_FAILURE() << "accepted " << c.sampleRate << " Hz, " << c.bytesPerFrame << " bytes, " << c.chunkDuration
                          << " s";
        } catch (const AudioBufferError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.sampleRate << " Hz, " << c.chunkDuration << " s";
            EXPECT_EQ(error.text(), c.text);
        }
        // The refusal has to be logged as well as thrown, with the three values that decided it.
        // The ASSERT leaves the test before an absent entry is dereferenced.
        const auto entry = logger->find("Invalid audio buffer size");
        ASSERT_TRUE(entry.has_value()) << c.sampleRate << " Hz, " << c.chunkDuration << " s";
        EXPECT_EQ(entry->type, MessageType::error);
        EXPECT_EQ(entry->context->size(), 3U);
    }

    test::ScopedLogger logger;
    EXPECT_THROW(AudioBuffer(format(48000, 8), 0.00001), AudioBufferError);
    const auto entry = logger->find("Invalid audio buffer size");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->value("chunk_duration"), "1e-05");
    EXPECT_EQ(entry->value("sample_rate"), "48000.0");
    EXPECT_EQ(entry->value("bytes_per_frame"), "8");
}

// A 300-byte ring with 21-byte chunks: no chunk size divides the ring, so chunks and blocks cross
// its end at every possible offset.
AudioBuffer smallRing() { return AudioBuffer(format(10, 3), 0.7); }

TEST(AudioBufferFlow, CountingSequenceSurvivesManyWrapsWithOddBlocks) {
    test::ScopedLogger logger;
    AudioBuffer ring = smallRing();
    // 10 Hz x 3 bytes x 10 s is 300 bytes, and 0.7 s is 7 frames or 21 bytes. The numbers in the
    // tests that use this ring rest on these two sizes.
    ASSERT_EQ(ring.bytesPerChunk(), 21);
    ASSERT_EQ(ring.maxBufferSize(), 300);

    const std::int64_t blockSizes[] = {1, 7, 13, 29, 64, 3, 100, 20, 21, 22, 2, 150, 57, 0, 279};
    CountingSource source;
    CountingSink sink;
    std::int64_t appended = 0;
    std::int64_t wrongBytes = 0;
    std::int64_t chunks = 0;
    for (int round = 0; round < 200; ++round) {
        for (std::int64_t size : blockSizes) {
            // Fit is tested before the source is read, because a refused block would already have
            // moved the source on. With at most 20 bytes left after a drain, 280 are free, enough
            // for the largest block of 279.
            if (size > ring.maxBufferSize() - ring.availableBytes()) continue;
            appendFrom(ring, source, size);
            appended += size;
            ring.processChunks([&](const std::uint8_t* bytes, std::int64_t count) {
                EXPECT_EQ(count, 21);
                wrongBytes += sink.take(bytes, count);
                ++chunks;
            });
            ASSERT_LT(ring.availableBytes(), ring.bytesPerChunk());
        }
    }
    // One round appends 768 bytes, so 200 rounds make 153600, which is 512 times round the ring.
    EXPECT_GT(appended, 100 * ring.maxBufferSize());
    EXPECT_EQ(wrongBytes, 0);
    EXPECT_EQ(static_cast<std::int64_t>(sink.received()), chunks * 21);
    // Nothing may vanish between the two counts: 153600 bytes are 7314 chunks of 21 and 6 bytes
    // that stay in the ring.
    EXPECT_EQ(appended - chunks * 21, ring.availableBytes());
    EXPECT_TRUE(logger->messages().empty());
}

TEST(AudioBufferFlow, HandsOutTwoChunksAndAHalfAsTwoThenTheRestAsOne) {
    AudioBuffer ring = smallRing();
    CountingSource source;
    CountingSink sink;
    std::vector<std::int64_t> availableDuringCalls;
    auto drain = [&] {
        ring.processChunks([&](const std::uint8_t* bytes, std::int64_t count) {
            availableDuringCalls.push_back(ring.availableBytes());
            EXPECT_EQ(sink.take(bytes, count), 0);
        });
    };

    appendFrom(ring, source, 52);  // two chunks and ten bytes of a third
    drain();
    // The ring counts a chunk as handed out only once its handler has returned.
    EXPECT_EQ(availableDuringCalls, (std::vector<std::int64_t>{52, 31}));
    EXPECT_EQ(ring.availableBytes(), 10);

    drain();
    EXPECT_EQ(availableDuringCalls.size(), 2U) << "a partial chunk was handed out";

    // The ten bytes kept from before and these eleven make exactly one chunk of 21, so the ring
    // runs empty and the sink has seen 3 x 21 = 63 bytes.
    appendFrom(ring, source, 11);
    drain();
    EXPECT_EQ(availableDuringCalls, (std::vector<std::int64_t>{52, 31, 21}));
    EXPECT_EQ(ring.availableBytes(), 0);
    EXPECT_EQ(sink.received(), 63U);
}

TEST(AudioBufferFlow, WrappingChunkIsLinearizedAndTheNextOneHandedOutInPlace) {
    // 1000-byte ring, 300-byte chunks: the fourth chunk takes the last 100 bytes of the storage
    // and the first 200.
    AudioBuffer ring(format(20, 5), 3.0);
    ASSERT_EQ(ring.bytesPerChunk(), 300);
    ASSERT_EQ(ring.maxBufferSize(), 1000);

    CountingSource source;
    CountingSink sink;
    std::vector<const std::uint8_t*> addresses;
    auto drain = [&] {
        ring.processChunks([&](const std::uint8_t* bytes, std::int64_t count) {
            addresses.push_back(bytes);
            EXPECT_EQ(sink.take(bytes, count), 0) << "chunk " << addresses.size();
        });
    };

    appendFrom(ring, source, 1000);  // fills the ring exactly
    drain();
    ASSERT_EQ(addresses.size(), 3U);
    const std::uint8_t* storage = addresses[0];
    EXPECT_EQ(addresses[1], storage + 300);
    EXPECT_EQ(addresses[2], storage + 600);

    // These bytes land at offsets 0 to 499. The wrapping chunk joins 900 to 999 with 0 to 199 and
    // has to be put together elsewhere; the one after it lies whole at 200 to 499.
    appendFrom(ring, source, 500);
    drain();
    ASSERT_EQ(addresses.size(), 5U);
    EXPECT_TRUE(addresses[3] < storage || addresses[3] >= storage + 1000) << "a wrapping chunk was handed out in place";
    EXPECT_EQ(addresses[4], storage + 200);
    EXPECT_EQ(ring.availableBytes(), 0);
    EXPECT_EQ(sink.received(), 1500U);
}

TEST(AudioBufferFlow, OverflowRefusesTheWholeBlockAndKeepsWhatIsStored) {
    test::ScopedLogger logger;
    AudioBuffer ring = smallRing();
    CountingSource source;
    CountingSink sink;

    appendFrom(ring, source, 290);
    // 290 bytes leave room for 10, so a block of 11 misses by one. Its bytes do not come from the
    // source: had the ring kept some, the sink would find 0xEE where 39, the value for position
    // 290, is due.
    const auto refused = std::vector<std::uint8_t>(11, 0xEE);
    ring.append(refused.data(), 11);
    EXPECT_EQ(ring.availableBytes(), 290);
    ASSERT_EQ(logger->count("Audio buffer overflow"), 1U);
    const auto entry = logger->find("Audio buffer overflow");
    EXPECT_EQ(entry->type, MessageType::error);
    EXPECT_EQ(entry->value("requested"), "11");
    EXPECT_EQ(entry->value("available"), "10");

    // The source never saw the refused block, so these bytes continue the sequence at 290. A block
    // that leaves no byte free is still accepted and logs nothing new.
    appendFrom(ring, source, 10);  // exactly full
    EXPECT_EQ(ring.availableBytes(), 300);
    EXPECT_EQ(logger->count("Audio buffer overflow"), 1U);

    std::int64_t wrongBytes = 0;
    ring.processChunks([&](const std::uint8_t* bytes, std::int64_t count) { wrongBytes += sink.take(bytes, count); });
    EXPECT_EQ(wrongBytes, 0);
    // 14 chunks of 21 are 294; the other 6 bytes wait and complete the fifteenth chunk with the
    // next 15.
    EXPECT_EQ(sink.received(), 294U);

    // Room again: capture goes on where it stopped.
    appendFrom(ring, source, 15);
    ring.processChunks([&](const std::uint8_t* bytes, std::int64_t count) { wrongBytes += sink.take(bytes, count); });
    EXPECT_EQ(wrongBytes, 0);
    EXPECT_EQ(sink.received(), 315U);
    EXPECT_EQ(logger->count("Audio buffer overflow"), 1U);
}

TEST(AudioBufferFlow, EmptyAndInvalidAppendsChangeNothing) {
    const std::uint8_t junk[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // Zero bytes are no error, with or without a pointer. The largest int64 must be refused by
    // size before any byte is read, although adding it to the 30 stored bytes would overflow.
    const struct {
        const std::uint8_t* bytes;
        std::int64_t count;
        const char* message;  // nullptr: nothing logged
    } cases[] = {
        {junk, 0, nullptr},
        {nullptr, 0, nullptr},
        {junk, -5, "Audio buffer append called with negative count"},
        {junk, std::numeric_limits<std::int64_t>::min(), "Audio buffer append called with negative count"},
        {nullptr, 8, "Audio buffer append called with null bytes"},
        {junk, std::numeric_limits<std::int64_t>::max(), "Audio buffer overflow"},
    };
    for (const auto& c : cases) {
        test::ScopedLogger logger;
        AudioBuffer ring = smallRing();
        CountingSource source;
        CountingSink sink;
        appendFrom(ring, source, 30);

        ring.append(c.bytes, c.count);
        EXPECT_EQ(ring.availableBytes(), 30) << c.count;
        if (c.message == nullptr) {
            EXPECT_TRUE(logger->messages().empty()) << c.count;
        } else {
            EXPECT_EQ(logger->messages(), std::vector<std::string>{c.message}) << c.count;
        }

        // 30 + 12 is exactly two chunks, which shows that the call above moved neither end of the
        // ring.
        appendFrom(ring, source, 12);
        std::int64_t wrongBytes = 0;
        ring.processChunks(
            [&](const std::uint8_t* bytes, std::int64_t count) { wrongBytes += sink.take(bytes, count); });
        EXPECT_EQ(wrongBytes, 0) << c.count;
        EXPECT_EQ(sink.received(), 42U) << c.count;
    }

    test::ScopedLogger logger;
    AudioBuffer ring = smallRing();
    ring.append(junk, -5);
    EXPECT_EQ(logger->find("Audio buffer append called with negative count")->value("count"), "-5");
}

// Drained after every device cycle, as the recorder drains it, the ring keeps handing its chunks
// out from the front of its storage, where the cache still holds them, and never from further on:
// blocks of at most a quarter chunk, or of a whole chunk, leave a remainder it moves to the front.
// Longer blocks may leave more; those chunks still come out whole and in order.
TEST(AudioBufferFlow, RingDrainedEveryCycleStaysAtTheFrontOfItsStorage) {
    // A chunk is 9600 frames, so a quarter is 2400. Blocks of 256 reach 9728 after 38 and leave
    // 128 behind; blocks of 4096 reach 12288 after three and leave 2688, more than a quarter.
    const struct {
        std::int64_t blockFrames;
        bool staysAtFront;
    } cases[] = {{256, true}, {1024, true}, {2048, true}, {9600, true}, {4096, false}, {7000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockFrames);
        test::ScopedLogger logger;
        AudioBuffer ring(format(48000, 8), 0.2);  // 9600 frames a chunk, ten seconds of storage
        CountingSource source;
        CountingSink sink;
        std::vector<const std::uint8_t*> addresses;
        std::int64_t wrongBytes = 0;
        // 25 seconds are two and a half times the storage, so a ring that just kept advancing
        // would leave the front. They hold 125 chunks, a little more than the 120 required below.
        for (std::int64_t frames = 0; frames < 25 * 48000; frames += c.blockFrames) {
            appendFrom(ring, source, c.blockFrames * 8);
            ring.processChunks([&](const std::uint8_t* bytes, std::int64_t count) {
                addresses.push_back(bytes);
                wrongBytes += sink.take(bytes, count);
            });
        }
        EXPECT_EQ(wrongBytes, 0);
        ASSERT_GE(addresses.size(), 120U);
        const auto elsewhere = std::count_if(addresses.begin(), addresses.end(),
                                             [&](const std::uint8_t* a) { return a != addresses.front(); });
        if (c.staysAtFront) {
            EXPECT_EQ(elsewhere, 0);
        }
        EXPECT_TRUE(logger->messages().empty());
    }
}

TEST(AudioBufferFlow, FewerThanAChunkCallsNothing) {
    AudioBuffer ring = smallRing();
    int calls = 0;
    ring.processChunks([&](const std::uint8_t*, std::int64_t) { ++calls; });
    CountingSource source;
    appendFrom(ring, source, 20);
    ring.processChunks([&](const std::uint8_t*, std::int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ring.availableBytes(), 20);
}

}  // namespace
}  // namespace brevlo
