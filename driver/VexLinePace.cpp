/*
 * Computes when a line of the given baud rate would have finished sending, and keeps a timer set
 * for the end of the next piece. Schedule arms the timer; TakeDue moves the line's end forward by
 * one piece once that piece is due.
 */
#include "driver/VexLinePace.h"

#include <algorithm>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr uint64_t NsPerSecond = 1000000000;
} // namespace

// A baud rate of 0 becomes 1, since After divides by it.
TVexLinePace::TVexLinePace(uint32_t baud)
    : Baud(std::max<uint32_t>(baud, 1)),
      FTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

TVexLinePace::TClock::time_point TVexLinePace::After(size_t n, uint64_t& remainder) const {
    // Whole nanoseconds only, the rest carried: a long block keeps the exact rate.
    const uint64_t scaled = uint64_t{n} * BitsPerByte * NsPerSecond + remainder;
    // At 9600 baud, 62 bytes add 64583333 ns and carry 3200.
    remainder = scaled % Baud;
    return FLineEnd + std::chrono::nanoseconds(scaled / Baud);
}

TVexLinePace::TClock::time_point TVexLinePace::NextDue(size_t waiting) const {
    // Works on a copy, so looking ahead leaves the carried remainder alone.
    uint64_t remainder = FRemainder;
    return After(std::min(waiting, PieceBytes), remainder);
}

void TVexLinePace::Schedule(size_t waiting, TClock::time_point now) {
    itimerspec when{};
    if (waiting == 0) {
        FBusy = false;
    } else {
        // A busy line keeps its old end even when that has passed, so a late caller catches up.
        if (!FBusy && FLineEnd < now) {
            // The line was idle: its first byte starts now.
            FLineEnd = now;
            FRemainder = 0;
        }
        FBusy = true;
        const auto due =
            std::chrono::duration_cast<std::chrono::nanoseconds>(NextDue(waiting).time_since_epoch());
        // steady_clock is CLOCK_MONOTONIC here; 0 would disarm, so a piece due at once gets 1 ns.
        const int64_t ns = std::max<int64_t>(due.count(), 1);
        when.it_value.tv_sec = static_cast<time_t>(ns / static_cast<int64_t>(NsPerSecond));
        when.it_value.tv_nsec = static_cast<long>(ns % static_cast<int64_t>(NsPerSecond));
    }
    ::timerfd_settime(FTimer.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

size_t TVexLinePace::TakeDue(size_t waiting, TClock::time_point now) {
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(FTimer.Get(), &expirations, sizeof expirations);
    if (waiting == 0) return 0;
    if (!FBusy) Schedule(waiting, now);
    const size_t piece = std::min(waiting, PieceBytes);
    uint64_t remainder = FRemainder;
    const TClock::time_point end = After(piece, remainder);
    // Nothing is counted yet, so a later call works out the same end.
    if (end > now) return 0;
    FLineEnd = end;
    FRemainder = remainder;
    return piece;
}
