// Exclusive use: who holds the instrument, at which moment, told apart by address and port.
#include <gtest/gtest.h>

#include "server/VexExclusive.h"

using namespace VexServer;
using TClock = TVexExclusive::TClock;
using std::chrono::milliseconds;

namespace {
const TVexEndpoint A = TVexEndpoint::V4(0xC0000205, 40000);          // 192.0.2.5:40000
const TVexEndpoint B = TVexEndpoint::V4(0xC0000206, 40000);          // 192.0.2.6:40000
const TVexEndpoint ARestarted = TVexEndpoint::V4(0xC0000205, 40001); // the same host, another port

struct TStep {
    TVexEndpoint Sender;
    int AtMs;
    bool Admitted;
    std::optional<TVexEndpoint> HolderAfter;
};
} // namespace

// A window of 2 s: each step is a datagram at a moment, what the holder decides, and who holds then.
TEST(Exclusive, TheHolderKeepsTheInstrumentWhileItSendsWithinTheWindow) {
    const TStep steps[] = {
        {A, 0, true, A},                      // the first sender takes it
        {B, 100, false, A},                   // refused while A is active
        {ARestarted, 200, false, A},          // another port on A's host is another client
        {A, 1900, true, A},                   // A renews its hold
        {B, 3899, false, A},                  // quiet for 1999 ms: still A's
        {B, 3900, true, B},                   // quiet for the whole window: B takes over
        {A, 3950, false, B},                  // now A is the stranger
        {B, 5949, true, B},                   // B renews just in time
        {ARestarted, 7949, true, ARestarted}, // B quiet for 2 s: the restarted client gets it
    };
    TVexExclusive exclusive;
    exclusive.SetWindow(2);
    const TClock::time_point start = TClock::now();
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.AtMs);
        const TClock::time_point at = start + milliseconds(step.AtMs);
        EXPECT_EQ(exclusive.Admits(step.Sender, at), step.Admitted);
        EXPECT_EQ(exclusive.Holder(at), step.HolderAfter);
    }
}

TEST(Exclusive, TheHoldLapsesAfterTheWindowEvenWithoutANewSender) {
    TVexExclusive exclusive;
    exclusive.SetWindow(5);
    EXPECT_EQ(exclusive.WindowSeconds(), 5u);
    const TClock::time_point start = TClock::now();
    EXPECT_EQ(exclusive.Holder(start), std::nullopt); // nobody yet
    ASSERT_TRUE(exclusive.Admits(A, start));
    EXPECT_EQ(exclusive.Holder(start + milliseconds(4999)), std::optional<TVexEndpoint>(A));
    EXPECT_EQ(exclusive.Holder(start + milliseconds(5000)), std::nullopt);
}

TEST(Exclusive, OffServesEverySender) {
    TVexExclusive exclusive;
    EXPECT_FALSE(exclusive.Enabled());
    const TClock::time_point now = TClock::now();
    EXPECT_TRUE(exclusive.Admits(A, now));
    EXPECT_TRUE(exclusive.Admits(B, now));
    EXPECT_TRUE(exclusive.Admits(ARestarted, now));
    EXPECT_EQ(exclusive.Holder(now), std::nullopt);
}
