/*
 * Judges a datagram by its wait since the receive timestamp, counting drops in an atomic lasting
 * total and in a plain burst count that reading resets.
 */
#include "server/VexStaleRequests.h"

#include "driver/VexArrivalTime.h"

namespace VexServer {

bool TVexStaleRequests::Stale(const timespec& arrived, const timespec& now) const {
    // Strictly greater: at a bound of 1000 ms, an age of exactly 1000 still passes.
    return VexArrivalAgeMs(arrived, now) > static_cast<int64_t>(BoundMs);
}

bool TVexStaleRequests::Takes(const timespec& arrived) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now); // the clock of the system's receive timestamps
    if (!Stale(arrived, now)) return true;
    FDropped.fetch_add(1, std::memory_order_relaxed);
    ++FBurst;
    return false;
}

uint64_t TVexStaleRequests::TakeBurst() {
    const uint64_t burst = FBurst;
    FBurst = 0;
    return burst;
}

} // namespace VexServer
