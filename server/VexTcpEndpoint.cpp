#include "server/VexTcpEndpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

#include "server/VexBoundSocket.h"

namespace VexServer {

namespace {
// Whether a cut after sent bytes of IAC-doubled text falls between the two bytes of a pair.
bool MidPair(std::string_view bytes, size_t sent) {
    size_t run = 0;
    while (run < sent && static_cast<uint8_t>(bytes[sent - 1 - run]) == TVexTelnet::IAC)
        ++run;
    return run % 2 == 1;
}
} // namespace

TVexEndpoints::TVexEndpoints(TVexEndpointSettings settings, TVexEndpointHooks hooks, TVexStatistics& statistics,
                             TVexStreamHold& hold)
    : FSettings(std::move(settings)), FHooks(std::move(hooks)), FStatistics(statistics), FHold(hold) {}

TVexEndpoints::~TVexEndpoints() {
    Terminate();
    FWake.Signal();
    WaitFor();
    // Its connections close with it, the holder's too.
    for (const auto& c : FConnections)
        if (c->Holder) FHold.Release();
}

std::string TVexEndpoints::Bind() {
    const auto failed = [](const std::string& what, uint16_t port, std::error_code error) {
        return "cannot open the " + what + " port " + std::to_string(port) + ": " + error.message();
    };
    for (const auto& [port, telnet] : {std::pair{FSettings.TcpPort, false}, std::pair{FSettings.Rfc2217Port, true}}) {
        if (!port) continue;
        TListener listener;
        bool v6 = false;
        if (const std::error_code error = VexOpenBound(SOCK_STREAM, FSettings.Bind, *port, listener.Fd, v6))
            return failed(telnet ? "RFC 2217" : "TCP", *port, error);
        listener.Telnet = telnet;
        FListeners.push_back(std::move(listener));
    }
    if (FSettings.ObservePort) {
        auto said = [this](const std::string& line) { Say(line); };
        FObservers = std::make_unique<TVexObservers>(FSettings.Observers, FSettings.ObserveWindowMs, FHooks.Admits,
                                                     said);
        if (const std::error_code error = FObservers->Bind(FSettings.Bind, *FSettings.ObservePort))
            return failed("observe", *FSettings.ObservePort, error);
    }
    return {};
}

uint16_t TVexEndpoints::TcpPort() const {
    for (const TListener& l : FListeners)
        if (!l.Telnet) return VexBoundPort(l.Fd.Get());
    return 0;
}

uint16_t TVexEndpoints::Rfc2217Port() const {
    for (const TListener& l : FListeners)
        if (l.Telnet) return VexBoundPort(l.Fd.Get());
    return 0;
}

uint16_t TVexEndpoints::ObservePort() const {
    return FObservers ? FObservers->LocalPort() : 0;
}

size_t TVexEndpoints::Connections() const {
    std::lock_guard guard(FLock);
    return FConnections.size();
}

void TVexEndpoints::Say(const std::string& line) const {
    if (FSettings.Verbose && FHooks.Said) FHooks.Said(line);
}

std::string TVexEndpoints::Name(const TConnection& c) const {
    return std::string(c.Telnet ? "RFC 2217" : "TCP") + " client " + c.Peer.Text();
}

void TVexEndpoints::DeviceState(bool serving) {
    FServing = serving;
    FStateChanged = true;
    FWake.Signal();
}

void TVexEndpoints::Output(const char* data, size_t size) {
    std::lock_guard guard(FLock);
    if (FConnections.empty()) return;
    std::string encoded; // made once for every RFC 2217 connection
    bool encodedMade = false;
    for (const auto& c : FConnections) {
        if (c->Closing) continue;
        if (c->Telnet && !encodedMade) {
            TVexTelnet::Encode(data, size, encoded);
            encodedMade = true;
        }
        const std::string_view bytes = c->Telnet ? std::string_view(encoded) : std::string_view(data, size);
        if (c->Holder) {
            Deliver(*c, bytes, false);
            continue;
        }
        // An observer's bytes are sent by the endpoint thread: the holder's thread only copies them.
        Keep(*c, bytes, 0);
    }
}

void TVexEndpoints::CopyReplies(const TVexObservers::TCopy* copies, size_t count) {
    if (!FObservers) return;
    const uint64_t lost = FObservers->Lost();
    FObservers->Copy(copies, count);
    FStatistics.Add("observer_lost", FObservers->Lost() - lost);
}

void TVexEndpoints::Deliver(TConnection& c, std::string_view bytes, bool essential) {
    size_t sent = 0;
    // A client that asked the server to hold its output back gets it once it asks for more; the answers
    // to its requests still pass, unless output waits before them.
    const bool suspended = !essential && c.Codec && c.Codec->Suspended();
    if (c.Out.empty() && !suspended) {
        while (sent < bytes.size()) {
            const ssize_t n = ::send(c.Fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            Close(c, n < 0 ? std::strerror(errno) : "closed");
            return;
        }
    }
    if (sent == bytes.size()) {
        if (c.Out.empty()) c.Dropping = false;
        return;
    }
    if (essential && c.Out.size() + bytes.size() - sent > FSettings.BufferBytes) {
        Close(c, "it does not read the server's answers");
        return;
    }
    Keep(c, bytes, sent);
}

void TVexEndpoints::Keep(TConnection& c, std::string_view bytes, size_t sent) {
    const std::string_view rest = bytes.substr(sent);
    if (rest.empty()) return;
    const bool wasEmpty = c.Out.empty();
    if (c.Out.size() + rest.size() <= FSettings.BufferBytes) {
        c.Out.append(rest);
    } else {
        // Whole pieces are dropped, but a doubled IAC that began to leave must end, or the client would
        // read the next byte as a command.
        const size_t keep = c.Telnet && sent > 0 && MidPair(bytes, sent) ? 1 : 0;
        c.Out.append(rest.substr(0, keep));
        FStatistics.Add("stream_dropped_bytes", rest.size() - keep);
        if (!c.Dropping) {
            c.Dropping = true;
            if (FSettings.Verbose && FHooks.Said)
                FHooks.Said("Server: " + Name(c) + " does not keep up, its output is dropped until it does");
        }
    }
    // The endpoint thread polls for room only for connections that have something waiting.
    if (wasEmpty && !c.Out.empty()) FWake.Signal();
}

void TVexEndpoints::Flush(TConnection& c) {
    if (c.Closing || (c.Codec && c.Codec->Suspended())) return;
    std::string waiting;
    waiting.swap(c.Out);
    Deliver(c, waiting, true);
}

void TVexEndpoints::Close(TConnection& c, std::string reason) {
    if (c.Closing) return;
    c.Closing = true;
    c.Reason = std::move(reason);
    FWake.Signal();
}

void TVexEndpoints::Accept(TListener& listener) {
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        TVexFd fd(::accept4(listener.Fd.Get(), reinterpret_cast<sockaddr*>(&from), &fromSize,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) return; // EAGAIN: all taken; a connection that went before it was taken
        const auto peer = ::TVexEndpoint::FromSystem(reinterpret_cast<const sockaddr*>(&from), fromSize);
        if (!peer || !FHooks.Admits(peer->Address())) {
            FStatistics.Add("stream_refused");
            continue; // -a says who it refused
        }
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<TConnection>();
        c->Fd = std::move(fd);
        c->Peer = *peer;
        c->Telnet = listener.Telnet;
        if (c->Telnet) c->Codec = std::make_unique<TVexTelnet>(FSettings.Line, FSettings.Signature, FServing.load());
        std::lock_guard guard(FLock);
        if (!FHold.Held() && !(FHooks.HeldElsewhere && FHooks.HeldElsewhere())) {
            c->Holder = true;
            FHold.Take(*peer);
            Say("Server: " + Name(*c) + " holds the instrument");
        } else {
            const size_t observing = static_cast<size_t>(
                std::count_if(FConnections.begin(), FConnections.end(), [](const auto& o) { return !o->Holder; }));
            if (observing >= FSettings.Observers) {
                FStatistics.Add("stream_refused");
                Say("Server: " + Name(*c) + " refused, " + std::to_string(observing) + " observe already");
                continue; // closed as it goes
            }
            Say("Server: " + Name(*c) + " observes");
        }
        FStatistics.Add("stream_connections");
        if (c->Codec) Deliver(*c, c->Codec->Greeting(), true);
        FConnections.push_back(std::move(c));
    }
}

void TVexEndpoints::Read(TConnection& c) {
    char buffer[4096];
    const ssize_t n = ::recv(c.Fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        std::lock_guard guard(FLock);
        Close(c, n == 0 ? "closed by the client" : std::strerror(errno));
        return;
    }
    TVexTelnet::TDecoded decoded;
    std::string_view data(buffer, static_cast<size_t>(n));
    if (c.Codec) {
        // Under the lock: the delivering thread asks the codec whether the client suspended its output.
        std::lock_guard guard(FLock);
        const bool suspended = c.Codec->Suspended();
        c.Codec->Decode(buffer, static_cast<size_t>(n), decoded);
        data = decoded.Data;
        // Counted before it is answered: whoever sees the answer finds it counted.
        if (decoded.Kept > 0) FStatistics.Add("settings_kept", decoded.Kept);
        if (decoded.Purge & TVexTelnet::PurgeTransmit) c.Out.clear();
        if (!decoded.Answer.empty()) Deliver(c, decoded.Answer, true);
        if (suspended && !c.Codec->Suspended()) Flush(c);
    }
    if (decoded.Kept > 0) {
        // Once for the server's life: every client of a library asks for its settings at each open.
        if (FSettings.Verbose && FHooks.Said && !FKeptSaid.exchange(true))
            FHooks.Said("Server: the line keeps the settings of its link specification (" +
                        std::to_string(FSettings.Line.BaudRate) + " baud, 8N1); " + Name(c) + " asked for " +
                        decoded.FirstKept);
    }
    // An observer's bytes reach nothing: it watches.
    if (!c.Holder || data.empty()) return;
    FStatistics.Add("stream_bytes_in", data.size());
    FHooks.Command(data.data(), data.size());
}

void TVexEndpoints::Reap() {
    std::vector<std::unique_ptr<TConnection>> gone;
    {
        std::lock_guard guard(FLock);
        for (auto& c : FConnections)
            if (c->Closing) gone.push_back(std::move(c));
        std::erase(FConnections, nullptr);
        for (const auto& c : gone)
            if (c->Holder) FHold.Release();
    }
    for (const auto& c : gone)
        Say("Server: " + Name(*c) + (c->Holder ? " let the instrument go (" : " gone (") + c->Reason + ")");
}

void TVexEndpoints::Execute() {
    using TClock = TVexObservers::TClock;
    const std::stop_callback stop(StopToken(), [this] { FWake.Signal(); });
    std::vector<pollfd> ready;
    std::vector<TConnection*> polled;
    std::optional<TClock::time_point> expiry;
    while (!Terminated()) {
        ready.clear();
        polled.clear();
        ready.push_back({FWake.Descriptor(), POLLIN, 0});
        for (const TListener& l : FListeners)
            ready.push_back({l.Fd.Get(), POLLIN, 0});
        ready.push_back({FObservers ? FObservers->Descriptor() : -1, POLLIN, 0});
        ready.push_back({FObservers ? FObservers->QueueDescriptor() : -1, POLLIN, 0});
        {
            std::lock_guard guard(FLock);
            for (const auto& c : FConnections) {
                const bool waiting = !c->Out.empty() && !(c->Codec && c->Codec->Suspended());
                ready.push_back({c->Fd.Get(), static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0});
                polled.push_back(c.get());
            }
        }
        // Idle, nothing wakes it: only a keep-alive that lapses is a deadline of its own.
        int timeoutMs = -1;
        if (expiry) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*expiry - TClock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 86400000));
        }
        if (::poll(ready.data(), ready.size(), timeoutMs) < 0) continue; // EINTR
        if (ready[0].revents) FWake.Reset();
        if (Terminated()) break;
        size_t at = 1;
        for (TListener& l : FListeners)
            if (ready[at++].revents) Accept(l);
        const TClock::time_point now = TClock::now();
        if (FObservers) {
            if (ready[at].revents) FObservers->Receive(now);
            if (ready[at + 1].revents) {
                const uint64_t sent = FObservers->Sent(), lost = FObservers->Lost();
                FObservers->Send();
                FStatistics.Add("observer_copies", FObservers->Sent() - sent);
                FStatistics.Add("observer_lost", FObservers->Lost() - lost);
            }
            expiry = FObservers->Expire(now);
        }
        at += 2;
        for (TConnection* c : polled) {
            const short revents = ready[at++].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) Read(*c);
            if (revents & POLLOUT) {
                std::lock_guard guard(FLock);
                Flush(*c);
            }
        }
        if (FStateChanged.exchange(false)) {
            const bool serving = FServing.load();
            std::lock_guard guard(FLock);
            for (const auto& c : FConnections)
                if (c->Codec) {
                    const std::string told = c->Codec->ModemState(serving);
                    if (!told.empty()) Deliver(*c, told, true);
                }
        }
        Reap();
        // Whoever gets a copy of the traffic without holding it, for the metrics and the status page.
        size_t observing = FObservers ? FObservers->Count() : 0;
        {
            std::lock_guard guard(FLock);
            observing += static_cast<size_t>(
                std::count_if(FConnections.begin(), FConnections.end(), [](const auto& o) { return !o->Holder; }));
        }
        FStatistics.SetObserverCount(static_cast<uint32_t>(observing));
    }
}

} // namespace VexServer
