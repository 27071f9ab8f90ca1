#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/VexEndpoint.h"
#include "discovery/VexTypes.h"

// The one server whose replies a UDP link takes, replaced and read whole because the link thread and
// whichever receives the replies both use it. One writer at a time: Open, then the first reply of a
// multicast link.
class TVexUdpServer {
public:
    void Set(const TVexEndpoint& server) { FValue.Store(server); }
    void Clear() { FValue.Store({}); }
    bool Known() const { return !Get().Empty(); }
    TVexEndpoint Get() const { return FValue.Load(); }
    // Whether a datagram from this sender comes from the server. All of 127.0.0.0/8 is this host: a
    // server bound to all addresses answers from 127.0.0.1 whichever loopback address was asked.
    bool Is(const TVexEndpoint& from) const;

    // A multicast link notes every server that answers while it opens, so that it can ask the next one
    // when the first is not the device it wants. Open turns collecting on (forgetting those noted
    // before), serving turns it off.
    static constexpr size_t MaxAnswered = 64;
    void Collect(bool on);
    // Notes a sender of a well-formed reply, once, in the order of their first replies; nothing while
    // not collecting.
    void Answered(const TVexEndpoint& from);
    std::vector<TVexEndpoint> AnsweredSoFar() const;

private:
    TVexAtomicEndpoint FValue;
    std::atomic<bool> FCollecting{false};
    mutable std::mutex FAnsweredLock; // a leaf: taken by whichever receives, and by the opening thread
    std::vector<TVexEndpoint> FAnswered;
};

// Which reply datagrams a UDP link takes, and what of them goes to its queue: a reply from the link's
// server (the first to answer, while none is known), at least one data byte behind the four-byte header,
// carrying the expected identifier bytes, and not a repeat of the reply taken last. Well-formed replies
// of other servers are only noted (TVexUdpServer::Answered). Knows nothing of
// sockets or threads; one reader feeds it.
class TVexUdpReplyFilter {
public:
    static constexpr size_t HeaderSize = 4;
    // Receives the trace line of each mismatch and duplicate; silence and strangers are not traced.
    using TNote = std::function<void(const std::string&)>;

    // replyId 0 checks no identifier bytes; server is the transport's, learnt here when not yet known.
    TVexUdpReplyFilter(uint32_t replyId, TVexUdpServer& server, TNote note = {});

    // The device output of one datagram from the sender, or none when the datagram is dropped.
    std::optional<TVexBytes> Take(const TVexBytes& datagram, const TVexEndpoint& from);

    const TVexBytes ExpectedId; // empty: any identifier bytes
    // Tag and sequence number of the reply taken last; -1 before the first, which is taken whatever
    // its numbers.
    int32_t LastTag = -1;
    int32_t LastSequence = -1;

private:
    bool CarriesId(const TVexBytes& datagram) const;

    TVexUdpServer& Server;
    const TNote Note;
};
