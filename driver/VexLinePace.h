#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/VexFd.h"

// The pace of a serial line, for a simulated device that should send no faster than a real one: output
// leaves at the line's byte rate and is handed over in the pieces a USB serial adapter gives the host.
// A timer descriptor is readable when the next piece is due, so whoever hands the output on waits in
// poll() for it as for a real port: no sleep, and no wake-up while nothing waits. Used by one thread at
// a time (its owner's lock).
class TVexLinePace {
public:
    using TClock = std::chrono::steady_clock;
    // A full-speed adapter (the common FTDI chips) sends the host USB packets of 64 bytes, two of them
    // its modem status.
    static constexpr size_t PieceBytes = 62;
    // A start bit, eight data bits and a stop bit.
    static constexpr uint32_t BitsPerByte = 10;

    explicit TVexLinePace(uint32_t baud);

    // Readable once the next piece is due; for poll() only, owned here.
    int Descriptor() const { return FTimer.Get(); }
    // After output grew or a piece was handed on: waiting bytes are not handed on yet. Arms the
    // descriptor for the next piece, or disarms it when nothing waits. A line that was idle starts now.
    void Schedule(size_t waiting, TClock::time_point now = TClock::now());
    // The size of the next piece when it is due by now (counted as sent), else 0. Takes the
    // descriptor's readiness; call Schedule once nothing more is due.
    size_t TakeDue(size_t waiting, TClock::time_point now = TClock::now());
    // When the line will have sent the next piece of waiting bytes.
    TClock::time_point NextDue(size_t waiting) const;

    const uint32_t Baud;

private:
    // The time n more bytes take, added to the line's end; the remainder in units of 1/Baud ns.
    TClock::time_point After(size_t n, uint64_t& remainder) const;

    TVexFd FTimer;
    bool FBusy = false;            // bytes are waiting or on the line
    TClock::time_point FLineEnd{}; // when the bytes counted so far have left
    uint64_t FRemainder = 0;       // the part of a nanosecond FLineEnd lacks, times Baud
};
