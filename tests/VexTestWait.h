#pragma once
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>

// Polls cond every millisecond for at most limit; gives its last value. Tests wait with it instead of
// sleeping blindly, so a slow machine only makes them slower.
inline bool VexWaitUntil(const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether thread tid of this process sleeps in poll() now: a test knows that a thread it started has
// reached its wait before it makes the event that should end it.
inline bool VexThreadInPoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    return (in >> call) && (call == SYS_poll || call == SYS_ppoll);
}
