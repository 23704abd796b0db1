/*
 * Checks the cover model at three points: the packed 32-bit time stamp, the flags and listener
 * calls across opening and closing, and a configuration that reports no sensor.
 */
#include <gtest/gtest.h>

#include "machine/cover.h"

namespace simpc {
namespace {

TEST(Cover, StampPacksDateAndTime) {
    CoverTime t{1999, 3, 15, 14, 31, 58};
    std::uint32_t s = PackCoverTime(t);
    // The top seven bits count years from 1980, so 1999 packs as 19.
    EXPECT_EQ(s >> 25, 19u);
    CoverTime back = UnpackCoverTime(s);
    EXPECT_EQ(back.year, 1999);
    EXPECT_EQ(back.month, 3);
    EXPECT_EQ(back.day, 15);
    EXPECT_EQ(back.hour, 14);
    EXPECT_EQ(back.minute, 31);
    EXPECT_EQ(back.second, 58);
    // Seconds are halved on packing: 59 becomes 29 and unpacks as 58.
    EXPECT_EQ(UnpackCoverTime(PackCoverTime({1999, 1, 1, 0, 0, 59})).second, 58) << "two-second steps";
}

TEST(Cover, OpeningRecordsTheTimeAndClosingKeepsIt) {
    Cover cover;
    int changes = 0;
    cover.AddChangeListener([&](const Cover&) { ++changes; });
    EXPECT_EQ(cover.Flags(), 0);
    cover.Open({1999, 6, 1, 8, 0, 0});
    EXPECT_EQ(cover.Flags(), Cover::kOpen | Cover::kRemovalRecorded);
    std::uint32_t stamp = cover.RemovedStamp();
    cover.Open({1999, 6, 1, 9, 0, 0});
    EXPECT_EQ(cover.RemovedStamp(), stamp) << "already open: no new removal";
    cover.Close();
    EXPECT_EQ(cover.Flags(), Cover::kRemovalRecorded);
    EXPECT_EQ(cover.RemovedStamp(), stamp);
    // The first opening and the closing notify the listener; the repeated opening at 9:00 does
    // not.
    EXPECT_EQ(changes, 2);
}

TEST(Cover, WithoutASensorNothingIsSeen) {
    Cover cover(CoverConfig{false, false, 0});
    cover.Open({1999, 6, 1, 8, 0, 0});
    EXPECT_EQ(cover.Flags(), Cover::kNoSensor);
    EXPECT_EQ(cover.RemovedStamp(), 0u);
}

}  // namespace
}  // namespace simpc
