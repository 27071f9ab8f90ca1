#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "server/VexAdmission.h"

namespace VexServer {

// Requests that waited in the server's socket longer than a bound are dropped unanswered. A client that
// sends faster than the device answers (or floods it on purpose) then holds the device for the bound at
// most, and every client's answer is to a request it sent a moment ago. The receiving thread asks.
class TVexStaleRequests : public IVexAdmissionFilter {
public:
    // Far longer than a real instrument takes for one command; set before the socket receives.
    uint32_t BoundMs = 1000;

    // False, and counted, for a datagram that arrived more than BoundMs ago.
    bool Takes(const timespec& arrived);
    // A datagram the system gave no time for (no receive timestamps) is taken.
    bool Admit(const TVexReceived& about, size_t) override {
        return (about.Arrived.tv_sec == 0 && about.Arrived.tv_nsec == 0) || Takes(about.Arrived);
    }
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
