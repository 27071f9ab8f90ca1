#pragma once
// A notification socket of the test's own, as systemd gives a service in NOTIFY_SOCKET: an AF_UNIX
// datagram socket in a temporary folder. Every wait is bounded.
#include <chrono>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vextest {

class TNotifyListener {
public:
    explicit TNotifyListener(const std::string& path) : Path(path) {
        FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (FSocket < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("notify socket");
        path.copy(address.sun_path, path.size());
        ::unlink(path.c_str());
        if (::bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("notify socket bind");
    }
    ~TNotifyListener() {
        ::close(FSocket);
        ::unlink(Path.c_str());
    }
    TNotifyListener(const TNotifyListener&) = delete;
    TNotifyListener& operator=(const TNotifyListener&) = delete;

    // "NOTIFY_SOCKET=PATH", for a child's environment.
    std::string Variable() const { return "NOTIFY_SOCKET=" + Path; }

    // One message, or none within timeoutMs.
    std::optional<std::string> Receive(int timeoutMs) {
        pollfd waiter{FSocket, POLLIN, 0};
        if (::poll(&waiter, 1, timeoutMs) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        std::string message(buffer, static_cast<size_t>(n));
        Messages.push_back(message);
        return message;
    }
    // Receives until a message holds part (true) or timeoutMs has passed (false).
    bool WaitFor(const std::string& part, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const auto message = Receive(static_cast<int>(left.count()));
            if (message && message->find(part) != std::string::npos) return true;
        }
    }
    // Every message received so far, in order.
    std::vector<std::string> Messages;
    // Every "STATUS=" value received so far, in order.
    std::vector<std::string> Statuses() const {
        std::vector<std::string> statuses;
        for (const std::string& message : Messages)
            for (size_t at = message.find("STATUS="); at != std::string::npos;
                 at = message.find("STATUS=", at + 1)) {
                const size_t end = message.find('\n', at);
                statuses.push_back(message.substr(at + 7, end == std::string::npos ? end : end - at - 7));
            }
        return statuses;
    }
    size_t Count(const std::string& line) const {
        size_t n = 0;
        for (const std::string& message : Messages) {
            size_t start = 0;
            while (start <= message.size()) {
                size_t end = message.find('\n', start);
                if (end == std::string::npos) end = message.size();
                if (message.compare(start, end - start, line) == 0) ++n;
                start = end + 1;
            }
        }
        return n;
    }

    const std::string Path;

private:
    int FSocket = -1;
};

} // namespace vextest
