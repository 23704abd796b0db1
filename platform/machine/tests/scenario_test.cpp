/*
 * Drives a Scenario with a time passed in by hand, so long stretches of machine time go by without
 * waiting. Add files an action under a time and a label, NextDeadline tells the clock where to
 * jump, and ApplyDue runs what is due and returns the failures.
 */
#include <gtest/gtest.h>

#include "machine/scenario.h"

namespace simpc {
namespace {

// The server's virtual clock: when every thread waits it jumps to the next deadline.
struct FakeClock {
    std::uint64_t now = 0;
    bool JumpToNext(const Scenario& s) {
        auto next = s.NextDeadline();
        if (!next) return false;
        // The max keeps the clock from running backwards when the deadline has already passed.
        now = std::max(now, *next);
        return true;
    }
};

TEST(Scenario, EventsFireAtTheirMachineTimeInOrder) {
    Scenario s;
    std::vector<std::string> log;
    // The text is captured by copy because the action runs after note has returned; the empty
    // result means success.
    auto note = [&](std::string text) { return [&log, text] { log.push_back(text); return std::string(); }; };
    s.Add(90'000, "cover", note("cover opened"));
    s.Add(3'600'000, "smart", note("attribute 5 at threshold"));
    s.Add(90'000, "thermal", note("thermal 2"));
    FakeClock clock;

    EXPECT_TRUE(s.ApplyDue(clock.now).empty());
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(clock.JumpToNext(s));
    EXPECT_EQ(clock.now, 90'000u);
    s.ApplyDue(clock.now);
    EXPECT_EQ(log, (std::vector<std::string>{"cover opened", "thermal 2"})) << "same time: description order";
    EXPECT_EQ(s.NextDeadline(), 3'600'000u);
    s.ApplyDue(3'599'999);
    EXPECT_EQ(log.size(), 2u);
    ASSERT_TRUE(clock.JumpToNext(s));
    s.ApplyDue(clock.now);
    EXPECT_EQ(log.back(), "attribute 5 at threshold");
    EXPECT_FALSE(s.NextDeadline());
    EXPECT_FALSE(clock.JumpToNext(s));
}

TEST(Scenario, ALateClockAppliesEveryMissedEventAndReportsFailures) {
    Scenario s;
    int ran = 0;
    s.Add(10, "a", [&] { ++ran; return std::string(); });
    s.Add(20, "b", [&] { ++ran; return std::string("no such device"); });
    s.Add(30, "c", [&] { ++ran; return std::string(); });
    auto errors = s.ApplyDue(1000);
    EXPECT_EQ(ran, 3);
    // A text returned by an action is reported behind its label, and the failure does not stop the
    // later event.
    EXPECT_EQ(errors, std::vector<std::string>{"b: no such device"});
    EXPECT_EQ(s.Pending(), 0u);
}

TEST(Scenario, AnEventMayScheduleAnother) {
    Scenario s;
    std::vector<int> order;
    s.Add(10, "first", [&] {
        order.push_back(1);
        // Time 10 is already due, so the ApplyDue call in progress must pick this event up too.
        s.Add(10, "follow-up", [&] { order.push_back(2); return std::string(); });
        return std::string();
    });
    s.ApplyDue(10);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace simpc
