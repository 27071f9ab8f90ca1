#include "server/VexClientGate.h"

#include <arpa/inet.h>

namespace VexServer {

bool TVexClientGate::Allows(uint32_t address, uint16_t port, size_t size) {
    FStatistics.Add("datagrams_in");
    FStatistics.Add("bytes_in", size);
    if (!FAccess.Allows(address)) {
        FStatistics.Add("dropped_refused");
        return false;
    }
    // The clock is read only with -x: a vDSO call, no system call.
    if (FExclusive.Enabled() &&
        !FExclusive.Admits(TVexEndpoint{ntohl(address), port}, TVexExclusive::TClock::now())) {
        FStatistics.Add("dropped_exclusive");
        return false;
    }
    return true;
}

} // namespace VexServer
