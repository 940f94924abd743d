#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/delivered_rate_meter.h"

namespace brevlo::hw {
namespace {

// The rate the frames really arrive at, measured on the IO thread all the time, in windows of half
// a second; a rate counts once two windows in a row find it.
std::uint64_t at(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

// Feeds 512-frame cycles at `rate` from `from` to `to` seconds; the last rate the meter confirmed.
double feed(DeliveredRateMeter& meter, double rate, double from, double to, double announced,
            int* confirmations = nullptr) {
    double confirmed = 0;
    for (double t = from; t < to; t += 512 / rate)
        if (const double measured = meter.onCycle(512, at(t), announced); measured > 0) {
            confirmed = measured;
            if (confirmations != nullptr) ++*confirmations;
        }
    return confirmed;
}

TEST(DeliveredRateMeter, IsConfirmedByTwoWindowsInARowAndMeasuredAllTheTime) {
    DeliveredRateMeter meter;
    // The first window alone says nothing.
    EXPECT_EQ(feed(meter, 44100, 0, 0.55, 48000), 0);
    EXPECT_EQ(feed(meter, 44100, 0.55, 1.2, 48000), 44100);
    // A silent change is found again, two windows after it.
    int confirmations = 0;
    EXPECT_EQ(feed(meter, 48000, 1.2, 3.0, 48000, &confirmations), 48000);
    EXPECT_GE(confirmations, 1);
}

TEST(DeliveredRateMeter, AStallOrABurstIsNoRate) {
    DeliveredRateMeter meter;
    EXPECT_EQ(meter.onCycle(512, at(0), 96000), 0);
    // A stalled thread that caught up: 108 000 frames in a second is no rate, and a gap of more
    // than kGapSeconds between two cycles starts the window again.
    EXPECT_EQ(meter.onCycle(108000, at(1.0), 96000), 0);
    EXPECT_EQ(meter.onCycle(54000, at(1.6), 96000), 0);
    EXPECT_EQ(feed(meter, 96000, 1.61, 2.8, 96000), 96000);
}

TEST(DeliveredRateMeter, StartsAgainWhenTheAnnouncedRateChanges) {
    DeliveredRateMeter meter;
    EXPECT_EQ(feed(meter, 48000, 0, 0.55, 48000), 0);
    // The device now runs at 44.1 kHz: the window at 48 kHz must not confirm anything.
    EXPECT_EQ(feed(meter, 44100, 0.56, 1.1, 44100), 0);
    EXPECT_EQ(feed(meter, 44100, 1.1, 1.7, 44100), 44100);
}

}  // namespace
}  // namespace brevlo::hw
