/*
 * Keeps the process-wide GUI loop pointer and runs an event loop on poll(2). Each runOnce turn
 * first runs the deferred tasks. It then works out how long it may wait from the timers' due times
 * and slack, and polls a wake pipe plus every enabled watch. After that it calls the ready watches
 * and then the due timers. Timers and watches share one id counter and keep their callbacks in
 * shared_ptr, which each call copies first, so a callback that removes its own entry does not
 * destroy the function it is running. stop writes to the wake pipe to cut a wait short.
 */
#include "platform/PollEventLoop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {
// Null until setGuiLoop; guiLoop dereferences it without a check, so hasGuiLoop is the test to
// make first.
EventLoop* gGuiLoop = nullptr;
}

void setGuiLoop(EventLoop* loop) {
    gGuiLoop = loop;
}

// Tasks deferred while a round runs land in tasks and run in the next round: task A that defers B
// runs as two rounds and returns 2.
int runDeferredTasks(std::vector<std::function<void()>>& tasks) {
    int ran = 0;
    while (!tasks.empty()) {
        std::vector<std::function<void()>> now;
        now.swap(tasks);
        for (auto& task : now) {
            task();
            ++ran;
        }
        // The storage goes back for the next round of tasks (a send defers
        // one per data packet), unless tasks deferred meanwhile hold theirs.
        now.clear();
        if (tasks.empty()) {
            tasks.swap(now);
        }
    }
    return ran;
}

EventLoop& guiLoop() {
    return *gGuiLoop;
}

bool hasGuiLoop() {
    return gGuiLoop != nullptr;
}

PollEventLoop::PollEventLoop(const Clock& clock) : clockRef(clock) {
    // On failure both ends stay -1; poll ignores a negative descriptor, so the loop still runs,
    // but stop can no longer cut a wait short.
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
}

PollEventLoop::~PollEventLoop() {
    if (wakePipe[0] >= 0) {
        ::close(wakePipe[0]);
        ::close(wakePipe[1]);
    }
}

EventLoop::TimerId PollEventLoop::addTimer(int periodMs, std::function<void()> onTick) {
    return addCoarseTimer(periodMs, 0, std::move(onTick));
}

EventLoop::TimerId PollEventLoop::addCoarseTimer(int periodMs, int slackMs,
                                                 std::function<void()> onTick) {
    // A period below 1 ms becomes 1; a slack of 250 on a period of 100 becomes 99.
    const int period = std::max(periodMs, 1);
    const TimerId id = nextId++;
    // Less than a period late, so a coarse timer never skips a tick.
    const int slack = std::clamp(slackMs, 0, period - 1);
    timers.push_back(Timer{id, period, slack, clockRef.nowMs() + period,
                           std::make_shared<std::function<void()>>(std::move(onTick))});
    return id;
}

void PollEventLoop::removeTimer(TimerId id) {
    std::erase_if(timers, [id](const Timer& t) { return t.id == id; });
}

EventLoop::WatchId PollEventLoop::addReadWatch(int fd, std::function<void()> onReady) {
    const WatchId id = nextId++;
    watches.push_back(Watch{id, fd, std::make_shared<std::function<void()>>(std::move(onReady))});
    return id;
}

void PollEventLoop::removeWatch(WatchId id) {
    std::erase_if(watches, [id](const Watch& w) { return w.id == id; });
}

void PollEventLoop::setWatchEnabled(WatchId id, bool enabled) {
    for (Watch& w : watches) {
        if (w.id == id) {
            w.enabled = enabled;
        }
    }
}

void PollEventLoop::defer(std::function<void()> task) {
    deferred.push_back(std::move(task));
}

int PollEventLoop::runDeferred() {
    return runDeferredTasks(deferred);
}

void PollEventLoop::drainWakePipe() {
    char buf[64];
    while (wakePipe[0] >= 0 && ::read(wakePipe[0], buf, sizeof buf) > 0) {
    }
}

int PollEventLoop::runOnce(int maxWaitMs) {
    // Work deferred by the last turn (or by code outside the loop) is this
    // turn's work: the poll below then only looks, it does not wait.
    int ran = runDeferred();
    int64_t waitMs = ran > 0 ? 0 : std::max(maxWaitMs, 0);
    // Example: a timer due in 30 ms with no slack and a coarse one due in 10 ms with 50 of slack
    // give a wait of 30, and that one wake-up fires both.
    const int64_t timerWaitMs = msUntilNextTimer();
    if (timerWaitMs >= 0) {
        waitMs = std::min(waitMs, timerWaitMs);
    }

    std::vector<pollfd> fds;
    std::vector<WatchId> ids;
    fds.reserve(watches.size() + 1);
    // The wake pipe takes slot 0, so ids[i - 1] belongs to fds[i].
    fds.push_back(pollfd{wakePipe[0], POLLIN, 0});
    for (const Watch& w : watches) {
        if (w.enabled) {
            fds.push_back(pollfd{w.fd, POLLIN, 0});
            ids.push_back(w.id);
        }
    }
    int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(waitMs, INT_MAX)));
    // EINTR leaves ready at -1 and other errors set it to 0; either way no watch runs this turn,
    // but the timers still do.
    if (ready < 0 && errno != EINTR) {
        ready = 0;
    }

    if (ready > 0) {
        if (fds[0].revents != 0) {
            drainWakePipe();
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // A callback may have removed this watch (or others) meanwhile.
            auto it = std::find_if(watches.begin(), watches.end(),
                                   [&](const Watch& w) { return w.id == ids[i - 1]; });
            if (it == watches.end() || !it->enabled) {
                continue;
            }
            auto callback = it->onReady;
            (*callback)();
            ++ran;
        }
    }

    // Due timers in order of their due time; each fires at most once a turn.
    const int64_t fireTime = clockRef.nowMs();
    std::vector<std::pair<int64_t, TimerId>> due;
    for (const Timer& t : timers) {
        if (t.dueMs <= fireTime) {
            due.emplace_back(t.dueMs, t.id);
        }
    }
    std::sort(due.begin(), due.end());
    for (const auto& entry : due) {
        auto it = std::find_if(timers.begin(), timers.end(),
                               [&](const Timer& t) { return t.id == entry.second; });
        if (it == timers.end()) {
            continue;
        }
        // Example with period 100 and due at 1000: fired at 1050 it is next due at 1100; fired at
        // 1250, 1100 is already past, so it is next due at 1350.
        it->dueMs += it->periodMs;
        if (it->dueMs <= fireTime) {
            it->dueMs = fireTime + it->periodMs;
        }
        auto callback = it->onTick;
        (*callback)();
        ++ran;
    }
    return ran;
}

int64_t PollEventLoop::msUntilNextTimer() const {
    if (timers.empty()) {
        return -1;
    }
    const int64_t now = clockRef.nowMs();
    int64_t wait = INT64_MAX;
    for (const Timer& t : timers) {
        wait = std::min(wait, std::max<int64_t>(t.dueMs + t.slackMs - now, 0));
    }
    return wait;
}

void PollEventLoop::run() {
    // With a one-second cap on each wait, a stop from another thread is seen within a second even
    // without the wake pipe.
    while (!stopFlag.load()) {
        runOnce(1000);
    }
}

void PollEventLoop::stop() {
    stopFlag.store(true);
    if (wakePipe[1] >= 0) {
        const char c = 1;
        // A failed write, such as on a full pipe, is ignored: a full pipe is readable and wakes
        // the poll anyway.
        [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &c, 1);
    }
}

}  // namespace platform
