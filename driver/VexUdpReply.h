#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "discovery/VexTypes.h"

// The one server whose replies a UDP link takes: an IPv4 address (network order) and a port, replaced
// and read whole because the link thread and the reader both use it.
class TVexUdpServer {
public:
    void Set(uint32_t address, uint16_t port);
    void Clear() { FValue = 0; }
    bool Known() const { return (FValue.load() & KnownMark) != 0; }
    uint32_t Address() const { return static_cast<uint32_t>(FValue.load() >> 32); }
    uint16_t Port() const { return static_cast<uint16_t>(FValue.load() & 0xFFFF); }
    std::string AddressText() const;
    // Whether a datagram from this sender comes from the server. All of 127.0.0.0/8 is this host: a
    // server bound to all addresses answers from 127.0.0.1 whichever loopback address was asked.
    bool Is(uint32_t address, uint16_t port) const;

private:
    static constexpr uint64_t KnownMark = uint64_t{1} << 16;
    std::atomic<uint64_t> FValue{0};
};

// Which reply datagrams a UDP link takes, and what of them goes to its queue: a reply from the link's
// server (the first to answer, while none is known), at least one data byte behind the four-byte header,
// carrying the expected identifier bytes, and not a repeat of the reply taken last. Knows nothing of
// sockets or threads; one reader feeds it.
class TVexUdpReplyFilter {
public:
    static constexpr size_t HeaderSize = 4;
    // Receives the trace line of each mismatch and duplicate; silence and strangers are not traced.
    using TNote = std::function<void(const std::string&)>;

    // replyId 0 checks no identifier bytes; server is the transport's, learnt here when not yet known.
    TVexUdpReplyFilter(uint32_t replyId, TVexUdpServer& server, TNote note = {});

    // The device output of one datagram from the sender (IPv4 address in network order, port), or none
    // when the datagram is dropped.
    std::optional<TVexBytes> Take(const TVexBytes& datagram, uint32_t fromAddress, uint16_t fromPort);

    const TVexBytes ExpectedId; // empty: any identifier bytes
    // Tag and sequence number of the reply taken last; -1 before the first, which is taken whatever
    // its numbers.
    int32_t LastTag = -1;
    int32_t LastSequence = -1;

private:
    TVexUdpServer& Server;
    const TNote Note;
};
