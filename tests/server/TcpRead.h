#pragma once
// Reading a test's TCP connection to the server: bounded, and telling a close by the server apart.
#include <algorithm>
#include <chrono>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "base/VexFd.h"

namespace vextest {

// What the connection gets until done(what came) holds, the server closes it (then *closed is set), or
// timeoutMs passes.
inline std::string ReadTcp(const TVexFd& fd, const std::function<bool(const std::string&)>& done, int timeoutMs,
                           bool* closed = nullptr) {
    using Clock = std::chrono::steady_clock;
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000))) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

} // namespace vextest
