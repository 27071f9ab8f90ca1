#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/VexEndpoint.h"
#include "base/VexFd.h"
#include "base/VexThread.h"
#include "server/VexAdmission.h"
#include "server/VexObservers.h"
#include "server/VexStatistics.h"
#include "server/VexTelnet.h"

namespace VexServer {

// What the endpoints need of the relay, so that they can be run without it.
struct TVexEndpointHooks {
    // The holder's command bytes, for the device; called on the endpoint thread, never under its lock.
    std::function<void(const char* data, size_t size)> Command;
    // Whether a client at this address may connect or observe (-a).
    std::function<bool(const TVexAddress& address)> Admits;
    // Whether a UDP client holds the instrument now (-x): a new TCP connection then only observes.
    std::function<bool()> HeldElsewhere;
    // A console line (only called with Verbose, except for what is said always).
    std::function<void(const std::string& line)> Said;
};

struct TVexEndpointSettings {
    // "" or "0.0.0.0": every address, IPv6 and IPv4; otherwise one IPv4 or IPv6 address.
    std::string Bind;
    // None: that endpoint is off; 0: a port of the system's choice.
    std::optional<uint16_t> TcpPort;
    std::optional<uint16_t> Rfc2217Port;
    std::optional<uint16_t> ObservePort;
    // Observers at most, on the observe port and among the TCP connections each.
    size_t Observers = TVexObservers::DefaultLimit;
    uint32_t ObserveWindowMs = TVexObservers::DefaultWindowMs;
    // What may wait for one connection that does not read; past it the device's output is dropped for
    // that connection (counted), never waited for.
    size_t BufferBytes = 64 << 10;
    TVexLineSettings Line;
    std::string Signature = "vexmon-server";
    bool Verbose = false;
};

// Whether a TCP connection holds the instrument, and which: taken and let go by the endpoint thread,
// read by any thread at any moment. As an admission filter it refuses every datagram while held.
class TVexStreamHold : public IVexAdmissionFilter {
public:
    void Take(const ::TVexEndpoint& holder) {
        FHolder.Store(holder);
        FHeld.store(true, std::memory_order_release);
    }
    void Release() {
        FHeld.store(false, std::memory_order_release);
        FHolder.Store({});
    }
    bool Held() const { return FHeld.load(std::memory_order_acquire); }
    // "tcp:ADDRESS:PORT", or "" when no connection holds.
    std::string HolderText() const {
        if (!Held()) return {};
        const ::TVexEndpoint holder = FHolder.Load();
        return holder.Empty() ? std::string() : "tcp:" + holder.Text();
    }
    bool Admit(const TVexReceived&, size_t) override { return !Held(); }

private:
    std::atomic<bool> FHeld{false};
    TVexAtomicEndpoint FHolder;
};

// The TCP endpoints (raw and RFC 2217) and the observe port, served by one thread of their own that
// waits in one poll over the listening sockets, the connections, the observe socket and its wake. The
// first connection holds the instrument while it is open: its bytes go to the device. Every other
// connection observes: it gets the device's output and nothing it sends reaches the device. Device
// output (Output, CopyReplies) comes on whichever thread has it and is written at once without waiting;
// what a connection's socket cannot take waits in a bounded buffer that the endpoint thread empties.
class TVexEndpoints : public TVexThread {
public:
    // hold: borrowed, it outlives the endpoints.
    TVexEndpoints(TVexEndpointSettings settings, TVexEndpointHooks hooks, TVexStatistics& statistics,
                  TVexStreamHold& hold);
    ~TVexEndpoints() override;

    // Binds what the settings ask for; why one cannot be bound, in one line ("" when all are).
    std::string Bind();
    // Starts the thread once everything it calls is ready.
    void Begin() { Start(); }

    // The device's output, for every connection.
    void Output(const char* data, size_t size);
    // The holder's reply datagrams, for the observers of the observe port.
    void CopyReplies(const TVexObservers::TCopy* copies, size_t count);
    // A TCP connection holds the instrument: UDP requests are refused and UDP replies are not sent.
    bool Held() const { return FHold.Held(); }
    // The device serves or is being looked for: RFC 2217 clients hear it as their modem lines.
    void DeviceState(bool serving);

    uint16_t TcpPort() const;
    uint16_t Rfc2217Port() const;
    uint16_t ObservePort() const;
    size_t Connections() const;
    TVexObservers* Observers() { return FObservers.get(); }

protected:
    void Execute() override;

private:
    struct TConnection {
        TVexFd Fd;
        ::TVexEndpoint Peer;
        bool Telnet = false;
        bool Holder = false;
        std::unique_ptr<TVexTelnet> Codec; // set before the connection is listed; used behind FLock
        // The rest behind FLock.
        std::string Out;
        bool Closing = false;
        std::string Reason;
        bool Dropping = false; // said once until it catches up
    };
    struct TListener {
        TVexFd Fd;
        bool Telnet = false;
    };

    void Accept(TListener& listener);
    void Read(TConnection& c);
    void Flush(TConnection& c); // under FLock
    // Bytes for a connection: sent at once when nothing waits, the rest kept up to BufferBytes. Under
    // FLock. essential: bytes the connection cannot go on without (negotiation answers): when they do
    // not fit, the connection is closed rather than cut.
    void Deliver(TConnection& c, std::string_view bytes, bool essential);
    // What is left of bytes after sent, kept for the endpoint thread to write, within BufferBytes; the
    // rest dropped and counted. Under FLock.
    void Keep(TConnection& c, std::string_view bytes, size_t sent);
    void Close(TConnection& c, std::string reason); // under FLock
    void Reap();
    void Say(const std::string& line) const;
    std::string Name(const TConnection& c) const;

    const TVexEndpointSettings FSettings;
    const TVexEndpointHooks FHooks;
    TVexStatistics& FStatistics;
    std::vector<TListener> FListeners;
    std::unique_ptr<TVexObservers> FObservers;
    TVexWake FWake;
    TVexStreamHold& FHold;
    std::atomic<bool> FServing{true};
    std::atomic<bool> FStateChanged{false};
    std::atomic<bool> FKeptSaid{false};
    // Guards the connection list and each connection's output: taken by the endpoint thread and by
    // whichever thread delivers device output, under the link's sink lock there. A leaf: only sends that
    // never wait are made under it.
    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TConnection>> FConnections;
};

} // namespace VexServer
