#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/VexUdpSocket.h"
#include "server/VexAccess.h"
#include "server/VexExclusive.h"
#include "server/VexStatistics.h"

namespace VexServer {

// The server socket's filter: counts every datagram that arrives, then lets through only what -a and
// -x allow, counting the rest by reason. It runs before a datagram can change the tag, the sequence
// number or where replies go. Called by the receiving thread only.
class TVexClientGate : public IVexPeerFilter {
public:
    TVexClientGate(TVexAccess& access, TVexExclusive& exclusive, TVexStatistics& statistics)
        : FAccess(access), FExclusive(exclusive), FStatistics(statistics) {}

    bool Allows(uint32_t address, uint16_t port, size_t size) override;

private:
    TVexAccess& FAccess;
    TVexExclusive& FExclusive;
    TVexStatistics& FStatistics;
};

} // namespace VexServer
