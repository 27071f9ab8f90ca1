#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/VexEndpoint.h"

struct msghdr;

// What the system tells about a received datagram beside its bytes (its ancillary data). Parsing is a
// walk over a few control headers; kinds this program does not ask for are skipped, so one receive call
// can ask for more kinds as they are needed.
struct TVexDatagramInfo {
    // Room for the control data of one receive; a receive passes a buffer of this size.
    static constexpr size_t ControlRoom = 128;

    // The local address the datagram was sent to, as IP_PKTINFO or IPV6_PKTINFO tells it (an IPv4
    // datagram on a socket that serves both reads as IPv4): for one sent to a multicast group, the
    // address of the interface it came in on. Empty when not told.
    TVexAddress LocalAddress;
    // When the system received it (SO_TIMESTAMPNS, real-time clock); {0, 0} when not told.
    timespec Arrived{};
    // How many datagrams the system had dropped on the socket, for want of room in its buffer, when this
    // one was queued (SO_RXQ_OVFL, counted from the socket's creation); 0 when not told, which the system
    // does while it has dropped none.
    uint32_t DroppedBefore = 0;

    // Reads the control data of a message that recvmsg filled; kinds it does not know are left alone.
    static TVexDatagramInfo Parse(const msghdr& message);
};

// The control data that makes a send leave from one local address (an in_pktinfo or in6_pktinfo with
// that source), built once and passed to every datagram of a batch.
class TVexSourceControl {
public:
    // An empty (or unspecified) local leaves the choice to the system (no control data). v6Socket: the
    // socket is an IPv6 one, which takes IPV6_PKTINFO, an IPv4 source written mapped.
    explicit TVexSourceControl(const TVexAddress& local, bool v6Socket = false);

    // For msghdr: null and 0 when there is nothing to say.
    void* Data() { return FSize ? FBuffer : nullptr; }
    size_t Size() const { return FSize; }

private:
    alignas(8) unsigned char FBuffer[64] = {};
    size_t FSize = 0;
};
