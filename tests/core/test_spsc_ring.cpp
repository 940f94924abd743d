/*
 * Exercises a byte ring with one writer and one reader by passing counting words through it and
 * checking that they come out in sequence. The single-threaded tests cover wrapping, peeking,
 * refused writes and discarding; the last one puts writer and reader on separate threads. Sizes
 * given to the ring are in bytes, while the tests count in words of 4 bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "core/spsc_ring.h"

namespace brevlo {
namespace {

// A counting sequence of 32-bit words, so that a lost, repeated or reordered byte shows.
std::vector<std::uint32_t> counting(std::uint32_t first, std::size_t count) {
    std::vector<std::uint32_t> words(count);
    std::iota(words.begin(), words.end(), first);
    return words;
}

TEST(SpscRing, KeepsACountingSequenceAcrossManyWraps) {
    // Not a power of two: wrapping must not rely on a mask.
    SpscRing ring(252);
    EXPECT_EQ(ring.capacity(), 252u);
    std::uint32_t written = 0, expected = 0;
    // Block sizes that are prime to the capacity make every wrap position occur.
    const std::size_t writeSizes[] = {7, 13, 1, 29};
    const std::size_t readSizes[] = {5, 31, 11};
    for (int round = 0; round < 2000; ++round) {
        const auto block = counting(written, writeSizes[round % 4]);
        // Only an accepted block advances the count. After a refusal the next round starts at the
        // same word, so the reader sees no gap.
        if (ring.tryWrite(block.data(), block.size() * 4)) written += static_cast<std::uint32_t>(block.size());
        std::vector<std::uint32_t> out(readSizes[round % 3]);
        const std::size_t n = ring.read(out.data(), out.size() * 4) / 4;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected++) << "round " << round;
    }
    // Guards against passing with little or no data moved, since the loop above checks nothing
    // when reads return 0.
    EXPECT_GT(expected, 10000u);
}

TEST(SpscRing, PeekOffersTheWrappedBytesInTwoPiecesUntilConsumed) {
    SpscRing ring(64);
    const auto head = counting(0, 12);
    ASSERT_TRUE(ring.tryWrite(head.data(), 48));
    // Leaves words 10 and 11 unread and moves the read position to byte 40, so the next write has
    // to wrap.
    ASSERT_EQ(ring.read(std::vector<std::uint32_t>(10).data(), 40), 40u);
    const auto wrapping = counting(12, 10);  // 8 bytes before the end, 32 after the start
    ASSERT_TRUE(ring.tryWrite(wrapping.data(), 40));

    // The limit of 1000 is cut to the 48 readable bytes. They run from byte 40 to the end at 64,
    // which gives a first piece of 24, and the other 24 lie at the start of the buffer.
    const SpscRing::Readable piece = ring.peek(1000);
    ASSERT_EQ(piece.size(), 48u);
    std::vector<std::uint32_t> seen(12);
    std::memcpy(seen.data(), piece.first, piece.firstSize);
    std::memcpy(reinterpret_cast<std::byte*>(seen.data()) + piece.firstSize, piece.second, piece.secondSize);
    EXPECT_EQ(seen, counting(10, 12));
    EXPECT_EQ(piece.firstSize, 24u);
    EXPECT_EQ(ring.readable(), 48u) << "peek must not release anything";

    EXPECT_EQ(ring.peek(4).size(), 4u);
    // 20 bytes are words 10 to 14, so the next read must give 15.
    ring.consume(20);
    std::uint32_t next = 0;
    ring.read(&next, 4);
    EXPECT_EQ(next, 15u);
    // 48 and 40 bytes were written; reading and consuming do not lower this total.
    EXPECT_EQ(ring.totalWritten(), 88u);
}

TEST(SpscRing, RefusesABlockThatDoesNotFitWhole) {
    SpscRing ring(64);
    const auto block = counting(0, 12);  // 48 bytes
    ASSERT_TRUE(ring.tryWrite(block.data(), 48));
    // Only 16 bytes are free. The refused write must leave the 48 readable bytes as they were,
    // with no part of the block stored.
    EXPECT_FALSE(ring.tryWrite(block.data(), 20));
    EXPECT_EQ(ring.readable(), 48u);
    EXPECT_TRUE(ring.tryWrite(block.data(), 16));  // exactly fills it
    EXPECT_EQ(ring.readable(), 64u);
    EXPECT_FALSE(ring.tryWrite(block.data(), 1));
}

TEST(SpscRing, DiscardAllForgetsWhatWasWritten) {
    SpscRing ring(64);
    const auto block = counting(0, 4);
    ring.tryWrite(block.data(), 16);
    ring.discardAll();
    EXPECT_EQ(ring.readable(), 0u);
    // Starts at 100 so that a leftover word from the first block, 0 to 3, could not pass for the
    // new data.
    const auto next = counting(100, 4);
    ASSERT_TRUE(ring.tryWrite(next.data(), 16));
    std::uint32_t first = 0;
    ring.read(&first, 4);
    EXPECT_EQ(first, 100u);
}

TEST(SpscRing, HandsOverBetweenTwoThreadsWithoutLossOrRepeat) {
    SpscRing ring(1024);
    constexpr std::uint32_t kTotal = 200000;
    std::thread producer([&] {
        std::uint32_t next = 0;
        while (next < kTotal) {
            // The last block is shortened to end exactly at kTotal: 200000 is 11764 blocks of 17
            // and one of 12.
            const auto block = counting(next, std::min<std::uint32_t>(17, kTotal - next));
            if (ring.tryWrite(block.data(), block.size() * 4)) next += static_cast<std::uint32_t>(block.size());
        }
    });
    std::uint32_t expected = 0;
    std::vector<std::uint32_t> out(23);
    // Spins while the ring is empty, when a read returns 0. Only this thread reads and only the
    // producer writes.
    while (expected < kTotal) {
        const std::size_t n = ring.read(out.data(), out.size() * 4) / 4;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected++);
    }
    producer.join();
    EXPECT_EQ(ring.readable(), 0u);
}

}  // namespace
}  // namespace brevlo
