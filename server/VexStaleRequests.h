#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "driver/VexUdpSocket.h"

namespace VexServer {

// Requests that waited in the server's socket longer than a bound are dropped unanswered. A client that
// sends faster than the device answers (or floods it on purpose) then holds the device for the bound at
// most, and every client's answer is to a request it sent a moment ago. The receiving thread asks.
class TVexStaleRequests : public IVexArrivalFilter {
public:
    // Far longer than a real instrument takes for one command; set before the socket receives.
    uint32_t BoundMs = 1000;

    // False, and counted, for a datagram that arrived more than BoundMs ago.
    bool Takes(const timespec& arrived) override;
    // The same judgement at a given moment.
    bool Stale(const timespec& arrived, const timespec& now) const;
    // Requests dropped since the start; any thread may ask.
    uint64_t Dropped() const { return FDropped.load(std::memory_order_relaxed); }
    // Requests dropped since the last call: the receiving thread reports a burst once it is over.
    uint64_t TakeBurst();

private:
    std::atomic<uint64_t> FDropped{0};
    uint64_t FBurst = 0; // of the receiving thread
};

} // namespace VexServer
