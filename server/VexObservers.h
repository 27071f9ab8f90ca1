#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/VexEndpoint.h"
#include "base/VexFd.h"
#include "base/VexThread.h"
#include "driver/VexUdpSocket.h"

namespace VexServer {

// The observe port's messages. Every message of the protocol starts with "VXO" and a letter; a copy of a
// reply starts with 0 (the header identifier), so the two never mix.
//   subscribe   client -> server  "VXOS", zero-padded to SubscribeSize bytes (never smaller than the
//                                 answer, so the port amplifies nothing)
//   cookie      server -> client  "VXOC", 8 cookie bytes, the keep-alive window in seconds (4 bytes, big
//                                 endian)
//   keep-alive  client -> server  "VXOK", the 8 cookie bytes: the first one makes the subscription, every
//                                 one keeps it for one more window
//   state       server -> client  "VXOA", one byte: 0 observing, 1 full (no room for another observer)
//   leave       client -> server  "VXOL", the 8 cookie bytes
//   copy        server -> client  a reply datagram as the holder gets it: 0, 0, tag, sequence, data
namespace VexObserveWire {
inline constexpr std::string_view Magic = "VXO";
inline constexpr char Subscribe = 'S', Cookie = 'C', KeepAlive = 'K', State = 'A', Leave = 'L';
inline constexpr size_t CookieSize = 8;
inline constexpr size_t SubscribeSize = 16;
inline constexpr size_t CookieMessageSize = 4 + CookieSize + 4;
inline constexpr size_t KeepAliveSize = 4 + CookieSize;
inline constexpr uint8_t StateObserving = 0, StateFull = 1;
// "VXO" + letter, then body.
std::string Message(char letter, std::string_view body = {});
} // namespace VexObserveWire

// SipHash-2-4 of data under a 128-bit key: the cookie, which only the address it was sent to can know.
uint64_t VexSipHash(const std::array<uint64_t, 2>& key, std::string_view data);

// Read-only subscribers on one UDP port: they get a copy of every reply datagram, never reach the device
// and never move anyone's replies. A subscription proves its address first (cookie round trip) and lasts
// while its keep-alives come within the window. The receiving side (Receive, Expire, Send) runs on one
// thread; Copy on whichever thread has the replies, at the same time. Copy only queues: the sends to
// every observer are the receiving thread's, so that the holder's thread pays a copy into memory and
// at most one wake for any number of observers.
class TVexObservers {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr uint32_t DefaultWindowMs = 30000;
    static constexpr size_t DefaultLimit = 8;
    static constexpr size_t MaxLimit = 64;

    // admits: whether an address may observe (-a); said is told each event worth a console line.
    TVexObservers(size_t limit, uint32_t windowMs, std::function<bool(const TVexAddress&)> admits,
                  std::function<void(const std::string&)> said = {});
    ~TVexObservers();
    TVexObservers(const TVexObservers&) = delete;
    TVexObservers& operator=(const TVexObservers&) = delete;

    // Binds the UDP port (bind: an address, or empty for all, IPv6 and IPv4 together where the system
    // has IPv6); the system's error when it cannot.
    std::error_code Bind(const std::string& bind, uint16_t port);
    uint16_t LocalPort() const;
    int Descriptor() const { return FFd.Get(); }

    // On the receiving thread, when the socket is readable: takes every datagram waiting.
    void Receive(TClock::time_point now);
    // Drops observers quiet for longer than the window; the next moment one would lapse, if any.
    std::optional<TClock::time_point> Expire(TClock::time_point now);

    // One reply datagram as head and data, as the holder's replies are cut.
    using TCopy = TVexUdpSocket::TDatagram;
    // Queues count replies for every observer; what the queue cannot hold (its thread is behind) is lost
    // for all of them (counted in Lost). Wakes the receiving thread when the queue was empty.
    void Copy(const TCopy* copies, size_t count);
    // On the receiving thread, when QueueDescriptor is readable: sends what is queued to every observer
    // without waiting; what the system will not take now is lost for that observer alone (Lost).
    void Send();
    int QueueDescriptor() const { return FQueued.Descriptor(); }
    // Copies the queue holds at most.
    static constexpr size_t QueueSlots = 4096;

    size_t Count() const;
    uint64_t Sent() const { return FSent.load(std::memory_order_relaxed); }
    uint64_t Lost() const { return FLost.load(std::memory_order_relaxed); }

    // The cookie for an endpoint in the current period of the key (or the one before).
    std::array<char, VexObserveWire::CookieSize> CookieFor(const ::TVexEndpoint& endpoint, uint64_t period) const;

private:
    struct TObserver {
        ::TVexEndpoint Endpoint;
        std::array<char, VexObserveWire::CookieSize> Cookie{};
        TClock::time_point Seen;
    };
    void Handle(const char* data, size_t size, const ::TVexEndpoint& from, TClock::time_point now);
    void SendTo(const ::TVexEndpoint& to, const std::string& message);
    uint64_t Period(TClock::time_point now) const;

    const size_t FLimit;
    const TClock::duration FWindow;
    std::function<bool(const TVexAddress&)> FAdmits;
    std::function<void(const std::string&)> FSaid;
    TVexFd FFd;
    bool FV6 = false; // an IPv6 socket, which writes IPv4 peers mapped
    std::array<uint64_t, 2> FKey{};
    // Written by the receiving thread under the lock, read by Copy under it. A leaf lock: only sends
    // that never wait happen under it.
    mutable std::mutex FLock;
    std::vector<TObserver> FTable;
    std::atomic<uint64_t> FSent{0};
    std::atomic<uint64_t> FLost{0};
    std::atomic<size_t> FObserving{0}; // FTable's size, for Copy to skip the queue when nobody observes
    // The queue: copies as whole datagrams, one slot each. Behind FQueueLock (a leaf: a copy into
    // memory and a wake at most); Send swaps it out whole.
    struct TSlot {
        std::array<char, 4 + 64> Bytes;
        uint8_t Size;
    };
    std::mutex FQueueLock;
    std::vector<TSlot> FQueue;   // with FQueueLock
    std::vector<TSlot> FSending; // of the receiving thread
    TVexWake FQueued;
};

} // namespace VexServer
