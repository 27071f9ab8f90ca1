#pragma once
// A small HTTP/1.1 client for the tests of the server's pages: one request a connection, on loopback,
// every wait bounded.
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/VexFd.h"

namespace vextest {

struct THttpReply {
    int Status = 0;
    std::string Head; // the status line and the headers
    std::string Body;
    // A header's value, by its name as the server writes it.
    std::optional<std::string> Header(const std::string& name) const {
        const size_t at = Head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::nullopt;
        const size_t from = at + 4 + name.size();
        return Head.substr(from, Head.find("\r\n", from) - from);
    }
};

// A connection from local (a loopback address) to the server's port.
inline TVexFd HttpConnect(uint16_t port, const std::string& local = "127.0.0.1") {
    TVexFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return TVexFd();
    return fd;
}

// What comes on fd until the server closes it, or nothing when timeoutMs passes first. A connection the
// server refuses ends with nothing read (Status 0).
inline std::optional<THttpReply> HttpRead(const TVexFd& fd, int timeoutMs = 5000) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string all;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd waiter{fd.Get(), POLLIN, 0};
        if (::poll(&waiter, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n <= 0) break; // closed (or reset)
        all.append(buffer, static_cast<size_t>(n));
    }
    THttpReply reply;
    const size_t split = all.find("\r\n\r\n");
    if (split == std::string::npos) return reply;
    reply.Head = all.substr(0, split + 2);
    reply.Body = all.substr(split + 4);
    if (reply.Head.rfind("HTTP/1.1 ", 0) == 0) reply.Status = std::stoi(reply.Head.substr(9, 3));
    return reply;
}

inline bool HttpSend(const TVexFd& fd, const std::string& method, const std::string& path,
                     const std::string& extra = "") {
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
    return ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// One request; nothing when the connection could not be made or no reply came within timeoutMs.
inline std::optional<THttpReply> HttpRequest(uint16_t port, const std::string& method,
                                             const std::string& path, const std::string& local = "127.0.0.1",
                                             int timeoutMs = 5000) {
    const TVexFd fd = HttpConnect(port, local);
    if (!fd.Valid() || !HttpSend(fd, method, path)) return std::nullopt;
    return HttpRead(fd, timeoutMs);
}

} // namespace vextest
