#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "base/VexEndpoint.h"
#include "server/VexAdmission.h"

namespace VexServer {

// Exclusive use (-x): the first sender holds the instrument for as long as it sends at least one
// datagram (any datagram, an empty one included) every window; datagrams of every other sender are
// refused meanwhile. Once the holder has been quiet for the window, the next sender takes it over.
// A client is its address and port (TVexEndpoint): a client restarted on the holder's machine comes from
// another port, so it waits at most one window for its own earlier hold to lapse.
class TVexExclusive : public IVexAdmissionFilter {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr uint32_t MaxSeconds = 86400;
    // At most this many refused senders are named for one hold; then one line says more were refused.
    static constexpr size_t MaxReported = 1024;

    // In whole seconds, 0 for off (every sender is served, as without -x). Set before the receiving
    // thread starts.
    void SetWindow(uint32_t seconds);
    uint32_t WindowSeconds() const;
    bool Enabled() const { return FWindow.load(std::memory_order_relaxed) > 0; }

    // On the receiving thread only: whether sender may use the instrument at now. A sender that finds it
    // free (never held, or its holder quiet for the window) takes it. With Verbose, a new holder is said
    // in one line and each refused sender once for each hold.
    bool Admits(const TVexEndpoint& sender, TClock::time_point now);
    // The clock is read only with -x: a vDSO call, no system call.
    bool Admit(const TVexReceived& about, size_t) override {
        return !Enabled() || Admits(about.From, TClock::now());
    }
    // The holder at now; none before the first datagram and once the hold has lapsed. Any thread.
    std::optional<TVexEndpoint> Holder(TClock::time_point now) const;
    // While someone holds the instrument at now: when the hold lapses unless the holder sends again.
    std::optional<TClock::time_point> HeldUntil(TClock::time_point now) const;
    // Told when a sender takes the instrument (a hold that lapses tells nobody: ask HeldUntil). Borrowed;
    // set it before the receiving thread starts.
    void SetObserver(IVexStatusObserver* observer) { FObserver = observer; }

    // Set before the receiving thread starts.
    bool Verbose = false;

private:
    static int64_t Ticks(TClock::time_point time) { return time.time_since_epoch().count(); }
    void ReportTakeOver(const TVexEndpoint& sender, std::optional<TVexEndpoint> previous, int64_t quiet);
    void ReportRefused(const TVexEndpoint& sender, const TVexEndpoint& holder);

    std::atomic<int64_t> FWindow{0}; // in clock ticks
    // Written by the receiving thread, read by anyone who asks who holds the instrument.
    TVexAtomicEndpoint FHolder;        // empty: never held
    std::atomic<int64_t> FLastSeen{0}; // the holder's last datagram, in clock ticks
    // Of the receiving thread: the senders named since the hold began.
    std::unordered_set<TVexEndpoint> FReported;
    bool FReportedOverflow = false;
    IVexStatusObserver* FObserver = nullptr;
};

} // namespace VexServer
