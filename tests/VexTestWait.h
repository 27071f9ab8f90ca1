#pragma once
#include <chrono>
#include <functional>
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
