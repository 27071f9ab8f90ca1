// The serial port used by several threads with no lock between them: a thread that gives the port up
// (HangUp) ends the waits of the others at once and frees the device for other users while their calls
// are still leaving; the owner's Close comes after them and closes its own descriptor, once.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {

pid_t ThisThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// More than a pty holds while its controlling side reads nothing: a send of it waits for room.
const TVexBytes Flood(1 << 16, 'x');

struct PortHangUp : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(Scratch.Path().empty());
        ASSERT_TRUE(Pty.Ok());
    }
    // A port on the pty, ready for bytes.
    bool Connect(TVexSerialPort& port) const {
        return !port.Connect(Pty.DevicePath) && !port.Config(115200, 8, 'N', 1, false, false);
    }

    TScratchDir Scratch;
    std::string LockDir = Scratch.Path() + "/lock";
    TPty Pty;
};

// A wait of a thread on the port that only a stop can end: the line is silent, the device reads nothing.
struct TWait {
    const char* Name;
    std::function<std::error_code(TVexSerialPort&)> Run;
};

const TWait Waits[] = {
    {"RecvBuffer",
     [](TVexSerialPort& port) {
         char buffer[4];
         return port.RecvBuffer(buffer, sizeof buffer, 30000).Error();
     }},
    {"WaitReadable", [](TVexSerialPort& port) { return port.WaitReadable(-1); }},
    {"SendString", [](TVexSerialPort& port) { return port.SendString(Flood); }},
    {"SendString reading the device meanwhile",
     [](TVexSerialPort& port) { return port.SendString(Flood, [](const char*, size_t) {}); }},
};
} // namespace

TEST_F(PortHangUp, EndsEveryWaitAndFreesTheDeviceWhileTheCallsLeave) {
    for (const TWait& wait : Waits) {
        SCOPED_TRACE(wait.Name);
        TVexSerialPort port(LockDir);
        ASSERT_TRUE(Connect(port)) << port.Failure();
        std::atomic<pid_t> tid{0};
        std::error_code result; // the waiter's, read once done is set
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            tid = ThisThread();
            result = wait.Run(port);
            done.store(true, std::memory_order_release);
        });
        ASSERT_TRUE(WaitUntil([&] { return tid != 0 && VexThreadInPoll(tid); }));

        port.HangUp();
        // Done when HangUp returns, whether or not the waiter has left yet.
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.PollDescriptor(), -1);
        EXPECT_EQ(DirEntries(LockDir), std::vector<std::string>{}) << "the locks outlived the hang-up";
        // No lock file, no flock, no exclusive mode: another port takes the device at once.
        TVexSerialPort other(LockDir);
        EXPECT_TRUE(Connect(other)) << other.Failure();

        const bool ended = WaitUntil([&] { return done.load(std::memory_order_acquire); }, 5000);
        if (!ended) Pty.Master.Reset(); // a hang-up of the line ends the wait, so the thread can be joined
        waiter.join();
        ASSERT_TRUE(ended) << "the wait went on after the hang-up";
        EXPECT_TRUE(result == seWoken || result == seNotOpen) << result.message();

        // Calls that come later find the port given up at once, however long they would wait.
        char buffer[4];
        EXPECT_EQ(port.RecvBuffer(buffer, sizeof buffer, 2000).Error(), seNotOpen);
        EXPECT_EQ(port.WaitReadable(2000), std::error_code(seNotOpen));
        EXPECT_EQ(port.SendString("y"), std::error_code(seNotOpen));
        EXPECT_EQ(port.ReadSome(buffer, sizeof buffer).Error(), seNotOpen);

        // The owner closes what it held, and only that: the other port's descriptor still carries bytes.
        port.Close();
        if (!other.IsOpen()) continue;
        Pty.Receive(Flood.size(), 100); // what the flood left on the line
        Pty.Send("in");
        char got[2] = {};
        EXPECT_EQ(other.RecvBuffer(got, sizeof got, 2000).Value(), 2);
        EXPECT_EQ(std::string(got, 2), "in");
        EXPECT_EQ(other.SendString("out"), NoError);
        EXPECT_EQ(Pty.Receive(3, 2000), "out");
    }
}

// Two threads meet a failure at the same moment: both return only once the device is free, so neither
// can report the failure while its locks are still in place.
TEST_F(PortHangUp, TwoThreadsGivingItUpBothFindItDone) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        TVexSerialPort port(LockDir);
        ASSERT_TRUE(Connect(port)) << port.Failure();
        std::latch start(2);
        std::atomic<int> stillLocked{0};
        auto giveUp = [&] {
            start.arrive_and_wait();
            port.HangUp();
            if (!DirEntries(LockDir).empty() || port.IsOpen()) ++stillLocked;
        };
        std::thread a(giveUp);
        std::thread b(giveUp);
        a.join();
        b.join();
        EXPECT_EQ(stillLocked, 0);
        port.Close();
        if (HasFailure()) break;
    }
}

// A port given up keeps its descriptor only until the owner's Close: then nothing of it is left open,
// and it connects again and holds its device as before.
TEST_F(PortHangUp, ClosedAfterAHangUpLeavesNothingOpenAndConnectsAgain) {
    // Descriptors of this process open on the device, by what they lead to.
    auto held = [this] {
        size_t n = 0;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored))
            if (fs::read_symlink(entry.path(), ignored) == Pty.DevicePath) ++n;
        return n;
    };
    TVexSerialPort port(LockDir);
    ASSERT_TRUE(Connect(port)) << port.Failure();
    EXPECT_EQ(held(), 1u);
    port.HangUp();
    port.HangUp(); // harmless twice
    EXPECT_EQ(held(), 1u) << "the descriptor stays until Close";
    port.Close();
    port.Close();
    EXPECT_EQ(held(), 0u);
    ASSERT_TRUE(Connect(port)) << port.Failure();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(DirEntries(LockDir).size(), 2u) << "both locks taken again";
    Pty.Send("ok");
    char got[2] = {};
    EXPECT_EQ(port.RecvBuffer(got, sizeof got, 2000).Value(), 2);
    EXPECT_EQ(std::string(got, 2), "ok");
}
