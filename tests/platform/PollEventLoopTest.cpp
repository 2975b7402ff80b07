#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/PollEventLoop.h"

using platform::ManualClock;
using platform::PollEventLoop;

TEST(PollEventLoop, TimersFireInDueOrderUnderAHandAdvancedClock) {
    ManualClock clock;
    PollEventLoop loop(clock);
    std::vector<std::string> fired;
    loop.addTimer(50, [&] { fired.push_back("slow"); });
    loop.addTimer(20, [&] { fired.push_back("fast"); });

    EXPECT_EQ(loop.runOnce(0), 0);  // nothing due at t=0
    clock.advance(20);
    loop.runOnce(0);
    clock.advance(20);
    loop.runOnce(0);
    clock.advance(10);  // t=50: slow is due at 50, fast at 60
    loop.runOnce(0);
    clock.advance(10);  // t=60
    loop.runOnce(0);
    EXPECT_EQ(fired, (std::vector<std::string>{"fast", "fast", "slow", "fast"}));
}

TEST(PollEventLoop, TimerFallenFarBehindFiresOnceThenKeepsItsPeriod) {
    ManualClock clock;
    PollEventLoop loop(clock);
    int ticks = 0;
    loop.addTimer(20, [&] { ++ticks; });
    clock.advance(1000);
    loop.runOnce(0);
    loop.runOnce(0);
    EXPECT_EQ(ticks, 1);
    clock.advance(19);
    loop.runOnce(0);
    EXPECT_EQ(ticks, 1);
    clock.advance(1);
    loop.runOnce(0);
    EXPECT_EQ(ticks, 2);
}

// A coarse timer (100 ms, 20 ms slack) beside a busy 20 ms timer at another
// phase never makes a turn of its own: it runs in the busy timer's turn after
// it is due, before it, and keeps its own period. Alone, it wakes the loop at
// the end of its slack, still on its period.
TEST(PollEventLoop, ACoarseTimerRidesOnABusierTimersTurnsAndKeepsItsPeriod) {
    for (const bool withBusyTimer : {true, false}) {
        ManualClock clock;
        PollEventLoop loop(clock);
        std::vector<std::string> fired;
        if (withBusyTimer) {
            loop.addTimer(20, [&] { fired.push_back("busy@" + std::to_string(clock.nowMs())); });
        }
        clock.advance(7);
        loop.addCoarseTimer(100, 20,
                            [&] { fired.push_back("coarse@" + std::to_string(clock.nowMs())); });
        std::vector<int64_t> turns;
        while (clock.nowMs() < 1000) {
            const int64_t wait = loop.msUntilNextTimer();
            ASSERT_GT(wait, 0) << "a timer was left due at " << clock.nowMs();
            clock.advance(wait);
            turns.push_back(clock.nowMs());
            loop.runOnce(0);
        }
        std::vector<std::string> coarse;
        for (const std::string& f : fired) {
            if (f.rfind("coarse", 0) == 0) {
                coarse.push_back(f);
            }
        }
        if (withBusyTimer) {
            for (int64_t t : turns) {
                EXPECT_EQ(t % 20, 0) << "a turn of its own at " << t;
            }
            EXPECT_EQ(coarse, (std::vector<std::string>{"coarse@120", "coarse@220", "coarse@320",
                                                        "coarse@420", "coarse@520", "coarse@620",
                                                        "coarse@720", "coarse@820", "coarse@920"}));
            // In its turn, after the busy tick of the turn before and before this one's.
            const auto at = std::find(fired.begin(), fired.end(), "coarse@120");
            ASSERT_NE(at, fired.end());
            EXPECT_EQ(*(at - 1), "busy@100");
            EXPECT_EQ(*(at + 1), "busy@120");
        } else {
            EXPECT_EQ(turns,
                      (std::vector<int64_t>{127, 227, 327, 427, 527, 627, 727, 827, 927, 1027}));
            EXPECT_EQ(coarse.size(), 10u);
        }
    }
}

TEST(PollEventLoop, RemovedTimerNeverFiresEvenWhenRemovedByAnotherDueTimer) {
    ManualClock clock;
    PollEventLoop loop(clock);
    int secondTicks = 0;
    int second = 0;
    loop.addTimer(10, [&] { loop.removeTimer(second); });
    second = loop.addTimer(10, [&] { ++secondTicks; });
    clock.advance(10);
    loop.runOnce(0);
    clock.advance(10);
    loop.runOnce(0);
    EXPECT_EQ(secondTicks, 0);
}

TEST(PollEventLoop, ReadWatchFiresWhenDataArrivesAndNotBefore) {
    PollEventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    const int watch = loop.addReadWatch(fds[0], [&] {
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(loop.runOnce(0), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    EXPECT_EQ(loop.runOnce(1000), 1);
    EXPECT_EQ(got, "abc");

    loop.removeWatch(watch);
    ASSERT_EQ(write(fds[1], "d", 1), 1);
    EXPECT_EQ(loop.runOnce(0), 0);
    EXPECT_EQ(got, "abc");
    close(fds[0]);
    close(fds[1]);
}

// A disabled watch lets data wait unread (and does not end a wait for it);
// enabled again it fires for it.
TEST(PollEventLoop, ADisabledWatchLetsDataWaitAndFiresWhenEnabledAgain) {
    PollEventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int ready = 0;
    const int watch = loop.addReadWatch(fds[0], [&] {
        ++ready;
        char buf[16];
        [[maybe_unused]] const ssize_t n = read(fds[0], buf, sizeof buf);
    });
    loop.setWatchEnabled(watch, false);
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.runOnce(30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(25));
    EXPECT_EQ(ready, 0);
    loop.setWatchEnabled(watch, true);
    EXPECT_EQ(loop.runOnce(1000), 1);
    EXPECT_EQ(ready, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PollEventLoop, StopFromATimerEndsRun) {
    PollEventLoop loop;
    int ticks = 0;
    loop.addTimer(1, [&] {
        if (++ticks == 3)
            loop.stop();
    });
    loop.run();
    EXPECT_EQ(ticks, 3);
}

// Work deferred from a callback runs in the next turn before anything else
// and that turn does not wait: a deferral costs no wake-up and no delay.
TEST(PollEventLoop, DeferredTasksRunAtTheStartOfTheNextTurnWithoutWaiting) {
    ManualClock clock;
    PollEventLoop loop(clock);
    std::vector<std::string> ran;
    loop.addTimer(10, [&] {
        ran.push_back("timer");
        loop.defer([&] {
            ran.push_back("deferred");
            loop.defer([&] { ran.push_back("deferred by deferred"); });
        });
    });
    clock.advance(10);
    EXPECT_EQ(loop.runOnce(0), 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"timer"}));
    // A long maximum wait: the turn must still return at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.runOnce(5000), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(ran, (std::vector<std::string>{"timer", "deferred", "deferred by deferred"}));
    EXPECT_EQ(loop.runOnce(0), 0);
}
