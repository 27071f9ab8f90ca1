#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "base/VexFd.h"
#include "base/VexThread.h"
#include "tests/VexNoDescriptors.h"

namespace {

const std::error_code NoError;

// Every way a wait beside a wake ends, and what it gives back.
TEST(VexWake, PollEndsOnDataTimeOrEitherWake) {
    const struct {
        const char* Why;
        bool Data, SignalWake, SignalOther, ResetAfter;
        std::error_code Error;
        short Ready;
    } cases[] = {
        {"data", true, false, false, false, NoError, POLLIN},
        {"time-out", false, false, false, false, NoError, 0},
        {"the wake", false, true, false, false, VexSystemError(ECANCELED), 0},
        {"the other wake", false, false, true, false, VexSystemError(ECANCELED), 0},
        {"a wake that was reset", false, true, false, true, NoError, 0},
        {"the wake beats data", true, true, false, false, VexSystemError(ECANCELED), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Why);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const TVexFd reader(ends[0]), writer(ends[1]);
        TVexWake wake, other;
        if (c.Data) {
            ASSERT_EQ(::write(writer.Get(), "x", 1), 1);
        }
        // Signalled before the wait: a signal is kept until it is reset, never lost.
        if (c.SignalWake) {
            EXPECT_EQ(wake.Signal(), NoError);
        }
        if (c.SignalOther) {
            EXPECT_EQ(other.Signal(), NoError);
        }
        if (c.ResetAfter) {
            EXPECT_EQ(wake.Reset(), NoError);
        }
        EXPECT_EQ(wake.Signalled(), c.SignalWake && !c.ResetAfter);
        const auto start = std::chrono::steady_clock::now();
        const TVexResult<short> got = VexPollWith(reader.Get(), POLLIN, wake, 30, &other);
        EXPECT_EQ(got.Error(), c.Error);
        EXPECT_EQ(got.Value(), c.Ready);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// Out of descriptors, the wake cannot be made: it says so, and a wait on it fails at once with that
// error rather than waiting for a signal that could never come.
TEST(VexWake, WakeWithoutDescriptorFailsEveryWait) {
    TVexNoNewDescriptors exhausted;
    ASSERT_TRUE(exhausted.Ok());
    std::error_code made, signalled, waited;
    {
        TVexWake wake;
        made = wake.Error();
        signalled = wake.Signal();
        waited = VexPollWith(-1, POLLIN, wake, 2000).Error();
        EXPECT_EQ(wake.Descriptor(), -1);
    }
    exhausted.Restore();
    EXPECT_EQ(made, std::errc::too_many_files_open);
    EXPECT_EQ(signalled, std::errc::too_many_files_open);
    EXPECT_EQ(waited, std::errc::too_many_files_open);
}

} // namespace
