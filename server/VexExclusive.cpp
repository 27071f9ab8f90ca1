/*
 * Decides for each datagram whether its sender may use the instrument, from two atomics: who holds
 * it and when that holder was last heard. The receiving thread alone changes them, through Admits,
 * while other threads ask Holder and HeldUntil. No timer ends a hold: it lapses by comparison with
 * the clock, so the old holder stays stored until another sender takes over.
 */
#include "server/VexExclusive.h"

#include <string>

#include "base/VexConsole.h"

namespace VexServer {

namespace {
using TTicks = TVexExclusive::TClock::duration;

// Cuts fractions off: 12.9 s is reported as 12.
int64_t WholeSeconds(int64_t ticks) {
    return std::chrono::duration_cast<std::chrono::seconds>(TTicks(ticks)).count();
}
} // namespace

void TVexExclusive::SetWindow(uint32_t seconds) {
    FWindow = std::chrono::duration_cast<TTicks>(std::chrono::seconds(seconds)).count();
}

uint32_t TVexExclusive::WindowSeconds() const {
    return static_cast<uint32_t>(WholeSeconds(FWindow.load(std::memory_order_relaxed)));
}

bool TVexExclusive::Admits(const TVexEndpoint& sender, TClock::time_point now) {
    const int64_t window = FWindow.load(std::memory_order_relaxed);
    if (window <= 0) return true;
    const int64_t at = Ticks(now);
    const TVexEndpoint held = FHolder.Load();
    // The lapse is judged before the new time is stored, which would hide it. With a window of 10
    // s and a last datagram at 100 s, one at 109 s just renews the hold; one at 112 s also tells
    // the observer.
    if (held == sender) {
        const bool lapsed = at - FLastSeen.load(std::memory_order_relaxed) >= window;
        FLastSeen.store(at, std::memory_order_relaxed);
        // Back after its own hold lapsed: it holds the instrument again, which is news to a watcher.
        if (lapsed && FObserver) FObserver->StatusChanged();
        return true;
    }
    const int64_t quiet = at - FLastSeen.load(std::memory_order_relaxed);
    const std::optional<TVexEndpoint> holder = held.Empty() ? std::nullopt : std::optional(held);
    // Quiet for exactly the window counts as lapsed, as it does in Holder. Before the first hold,
    // quiet has no meaning and is not looked at.
    if (holder && quiet < window) {
        if (Verbose) ReportRefused(sender, *holder);
        return false;
    }
    // Seen before the holder, so that a reader never finds the new holder with the old one's time.
    FLastSeen.store(at, std::memory_order_relaxed);
    FHolder.Store(sender);
    // The refusals named so far belong to the previous hold; under the new one each sender may be
    // named again.
    FReported.clear();
    FReportedOverflow = false;
    if (Verbose) ReportTakeOver(sender, holder, quiet);
    if (FObserver) FObserver->StatusChanged();
    return true;
}

std::optional<TVexEndpoint> TVexExclusive::Holder(TClock::time_point now) const {
    const TVexEndpoint holder = FHolder.Load();
    // With a window of 0 this gives no holder. A datagram that arrived after now was taken makes
    // the difference negative, which still counts as held.
    if (holder.Empty() || Ticks(now) - FLastSeen.load(std::memory_order_relaxed) >= FWindow.load())
        return std::nullopt;
    return holder;
}

std::optional<TVexExclusive::TClock::time_point> TVexExclusive::HeldUntil(TClock::time_point now) const {
    if (!Holder(now)) return std::nullopt;
    // Last heard at 100 s with a window of 10 s gives 110 s; each further datagram of the holder
    // moves it on.
    return TClock::time_point(TTicks(FLastSeen.load(std::memory_order_relaxed) + FWindow.load()));
}

void TVexExclusive::ReportTakeOver(const TVexEndpoint& sender, std::optional<TVexEndpoint> previous, int64_t quiet) {
    if (previous)
        VexConsoleLine("Client: " + sender.Text() + " holds the instrument now; " + previous->Text() +
                       " was quiet for " + std::to_string(WholeSeconds(quiet)) + " s");
    else
        VexConsoleLine("Client: " + sender.Text() + " holds the instrument (exclusive use, " +
                       std::to_string(WindowSeconds()) + " s)");
}

void TVexExclusive::ReportRefused(const TVexEndpoint& sender, const TVexEndpoint& holder) {
    // Looked up before the limit is checked, so a sender already named stays silent and does not
    // set off the overflow line. The limit also bounds the set's memory.
    if (FReported.count(sender)) return;
    if (FReported.size() >= MaxReported) {
        if (FReportedOverflow) return;
        FReportedOverflow = true;
        VexConsoleLine("Client: refused more than " + std::to_string(MaxReported) + " senders while " +
                       holder.Text() + " holds the instrument; further ones are not reported");
        return;
    }
    FReported.insert(sender);
    VexConsoleLine("Client: refused " + sender.Text() + " (the instrument is held by " + holder.Text() +
                   " until it is quiet for " + std::to_string(WindowSeconds()) + " s)");
}

} // namespace VexServer
