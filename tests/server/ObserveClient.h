/*
 * Plays a subscriber over a connected UDP socket, so sends need no address and only datagrams from
 * the server's address are received. Subscribing is a two-step handshake: the request brings back
 * a cookie, which is stored, and a keep-alive carrying it brings back a state byte. Later
 * keep-alives reuse that cookie, so a subscription has to come first. Other datagrams are read one
 * at a time through the same bounded receive.
 */
#pragma once
// The subscriber's side of the observe port, for the tests: subscribe, keep-alive, and the copies.
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "base/VexEndpoint.h"
#include "base/VexFd.h"
#include "server/VexObservers.h"

namespace vextest {

// A UDP socket that speaks the observe port's side of a subscriber.
class TObserver {
public:
    explicit TObserver(uint16_t port, const char* address = "127.0.0.1") {
        // A colon marks an IPv6 address, which needs brackets before the port: "::1" and 5000 give
        // "[::1]:5000".
        const std::string text = std::string(address).find(':') != std::string::npos
                                     ? "[" + std::string(address) + "]:" + std::to_string(port)
                                     : std::string(address) + ":" + std::to_string(port);
        const auto server = ::TVexEndpoint::Parse(text);
        FFd.Reset(::socket(server->Address().SystemFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage to{};
        const socklen_t size = server->ToSystem(to);
        ::connect(FFd.Get(), reinterpret_cast<const sockaddr*>(&to), size);
    }
    void Send(const std::string& message) { ::send(FFd.Get(), message.data(), message.size(), 0); }
    std::optional<std::string> Receive(int timeoutMs = 2000) {
        pollfd p{FFd.Get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char buffer[2048];
        // An empty datagram gives an empty string, while an error, such as a refused port, gives
        // none.
        const ssize_t n = ::recv(FFd.Get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }
    // Subscribe, cookie, keep-alive, state: the state byte, or none.
    std::optional<uint8_t> Subscribe() {
        std::string subscribe = VexServer::VexObserveWire::Message('S');
        // Zeros fill the request up to its fixed size.
        subscribe.resize(VexServer::VexObserveWire::SubscribeSize, '\0');
        Send(subscribe);
        const auto cookie = Receive();
        if (!cookie || cookie->size() != VexServer::VexObserveWire::CookieMessageSize || cookie->substr(0, 4) != "VXOC")
            return std::nullopt;
        Cookie = cookie->substr(4, 8);
        return KeepAlive();
    }
    std::optional<uint8_t> KeepAlive() {
        Send(VexServer::VexObserveWire::Message('K', Cookie));
        // The next datagram is taken as the reply, so a copy already queued is consumed and gives
        // none.
        const auto state = Receive();
        if (!state || state->size() != 5 || state->substr(0, 4) != "VXOA") return std::nullopt;
        return static_cast<uint8_t>((*state)[4]);
    }
    std::string Cookie;

private:
    TVexFd FFd;
};

} // namespace vextest
