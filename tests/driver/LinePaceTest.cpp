// The pace of a simulated serial line: when each piece of output is due, on an injected clock, and
// that its descriptor wakes a poll when one is.
#include <gtest/gtest.h>

#include <poll.h>

#include <vector>

#include "driver/VexLinePace.h"

namespace {
using TClock = TVexLinePace::TClock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Hands waiting bytes over as the pace allows, asked every stepUs from start on: each piece and when
// it came.
struct TPiece {
    size_t Bytes;
    TClock::duration At;
};
std::vector<TPiece> Drain(TVexLinePace& pace, size_t waiting, TClock::time_point start, int64_t stepUs) {
    std::vector<TPiece> pieces;
    pace.Schedule(waiting, start);
    for (TClock::time_point now = start; waiting > 0 && now < start + std::chrono::seconds(100);
         now += microseconds(stepUs)) {
        while (const size_t n = pace.TakeDue(waiting, now)) {
            pieces.push_back({n, now - start});
            waiting -= n;
        }
        pace.Schedule(waiting, now);
    }
    return pieces;
}

TEST(LinePace, PiecesComeAtTheLinesRate) {
    struct TCase {
        uint32_t Baud;
        size_t Bytes;
        int64_t StepUs;
        size_t Pieces;
        nanoseconds Last; // when the last byte has left the line
    };
    const TCase cases[] = {
        // The USB: line of the instruments: 8 us a byte.
        {1250000, 11, 1, 1, nanoseconds(88000)},
        {1250000, 62, 1, 1, nanoseconds(496000)},
        {1250000, 63, 1, 2, nanoseconds(504000)},
        {1250000, 65537, 100, 1058, nanoseconds(524296000)},
        // A rate that does not divide a second: the remainders add up instead of being lost.
        {115200, 65537, 1000, 1058, nanoseconds(5688975694)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Baud) + " baud, " + std::to_string(c.Bytes) + " bytes");
        TVexLinePace pace(c.Baud);
        const std::vector<TPiece> pieces = Drain(pace, c.Bytes, TClock::now(), c.StepUs);
        ASSERT_EQ(pieces.size(), c.Pieces);
        size_t total = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            total += pieces[i].Bytes;
            EXPECT_LE(pieces[i].Bytes, TVexLinePace::PieceBytes);
            // Never before the line has carried every byte handed over so far.
            const auto carried = nanoseconds(total * 10 * 1000000000ull / c.Baud);
            EXPECT_GE(pieces[i].At, carried) << "piece " << i;
            EXPECT_LT(pieces[i].At, carried + microseconds(c.StepUs)) << "piece " << i;
        }
        EXPECT_EQ(total, c.Bytes);
        EXPECT_GE(pieces.back().At, c.Last);
        EXPECT_LT(pieces.back().At, c.Last + microseconds(c.StepUs));
    }
}

// An idle line earns no credit: output after a pause starts its own pace, while output that comes
// while the line is busy queues behind what is on it.
TEST(LinePace, IdleTimeIsNotCredit) {
    TVexLinePace pace(1250000);
    const TClock::time_point start = TClock::now();
    ASSERT_EQ(Drain(pace, 11, start, 1).size(), 1u);
    const TClock::time_point later = start + std::chrono::seconds(1);
    pace.Schedule(124, later);
    EXPECT_EQ(pace.TakeDue(124, later + microseconds(495)), 0u);
    EXPECT_EQ(pace.TakeDue(124, later + microseconds(496)), 62u);
    EXPECT_EQ(pace.TakeDue(62, later + microseconds(496)), 0u);
    // More output while the second piece is on the line: it follows at the same pace.
    pace.Schedule(62 + 62, later + microseconds(500));
    EXPECT_EQ(pace.TakeDue(124, later + microseconds(992)), 62u);
    EXPECT_EQ(pace.TakeDue(62, later + microseconds(1487)), 0u);
    EXPECT_EQ(pace.TakeDue(62, later + microseconds(1488)), 62u);
}

// The descriptor is what the deliverer polls: readable once a piece is due, silent while nothing waits.
TEST(LinePace, DescriptorWakesWhenAPieceIsDue) {
    TVexLinePace pace(1250000);
    ASSERT_GE(pace.Descriptor(), 0);
    pollfd ready{pace.Descriptor(), POLLIN, 0};
    pace.Schedule(0);
    EXPECT_EQ(::poll(&ready, 1, 50), 0);
    pace.Schedule(62);
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    EXPECT_EQ(pace.TakeDue(62), 62u);
    pace.Schedule(0);
    // Taken and disarmed: no wake-up left behind.
    EXPECT_EQ(::poll(&ready, 1, 50), 0);
}

} // namespace
