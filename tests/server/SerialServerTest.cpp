// The server program on a serial device: the simulated instrument behind a pseudo-terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "driver/VexSerialPort.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"
#include "virtual/VexVirtual.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
constexpr const char* Model = "QM309203";
const std::string Opened = "Server: opened device ";
const std::string NoDevice = "Server: NO DEVICE AVAILABLE";
const std::string Listening = "press <ENTER> to terminate";

// What a fresh simulated instrument answers to input.
std::string Expected(const std::string& input) {
    auto machine = TVexVM::CreateByID(Model);
    std::string rest;
    std::string s = input;
    while (!s.empty()) {
        machine->Interpret(s, rest);
        s.swap(rest);
        if (!s.empty()) s.erase(0, 1);
    }
    std::string out;
    machine->TakeOutput(out, 0);
    return out;
}

// The server locks its devices where every program on the system does.
std::string SystemLock(const std::string& device) {
    return std::string(VexDefaultLockDir) + "/" + VexLockFileName(device);
}

pid_t LockOwner(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

class SerialServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
            GTEST_SKIP() << "the system lock directory is not writable here";
        ASSERT_TRUE(Sim.Ok());
    }
    std::unique_ptr<TServerProcess> Start(const std::string& probe, std::string& port) {
        Config.WriteProbe(probe);
        port = FreePort();
        return std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p", port}, Config);
    }

    TTempConfig Config;
    TPtySim Sim{Model};
};
} // namespace

TEST_F(SerialServer, RelaysTheInstrumentAndUnlocksAtShutdown) {
    struct TCase {
        const char* Method;
        bool Signal; // end with SIGTERM instead of the operator's "y"
    };
    for (const TCase& c : {TCase{"USB:", false}, TCase{"TTY:", true}}) {
        SCOPED_TRACE(c.Method);
        std::string port;
        auto server = Start(std::string(c.Method) + Sim.DevicePath + "\n", port);
        ASSERT_TRUE(server->WaitForOutput(Listening)) << server->Output();
        EXPECT_NE(server->Output().find(Opened + c.Method + Sim.DevicePath), std::string::npos);
        const std::string lock = SystemLock(Sim.DevicePath);
        ASSERT_TRUE(fs::exists(lock));
        EXPECT_EQ(LockOwner(lock), server->Pid);

        TClient client(port);
        ASSERT_TRUE(WaitUntilServing(client)); // "?" answered with the identifier
        // A block of 1024 zero bytes, after the echo of the command that sizes it.
        const std::string command = "[1c]@[40]s[16]@[10]sA";
        const std::string want = Expected(command);
        ASSERT_GT(want.size(), 1024u);
        client.Send("\x07" + command);
        const auto replies = client.Collect(want.size());
        EXPECT_EQ(Joined(replies), want);
        for (size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].Tag, 7);
            EXPECT_LE(replies[i].Data.size(), 64u);
            if (i > 0) {
                EXPECT_EQ(replies[i].Sequence, static_cast<uint8_t>(replies[i - 1].Sequence + 1));
            }
        }

        if (c.Signal) {
            server->Signal(SIGTERM);
        } else {
            server->Input("\ny\n");
        }
        EXPECT_EQ(server->WaitExit(), std::optional<int>(0));
        EXPECT_FALSE(fs::exists(lock));
    }
}

TEST_F(SerialServer, TwoServersRacingForOneDevice) {
    Config.WriteProbe("TTY:" + Sim.DevicePath + "\n");
    const std::string portA = FreePort();
    TServerProcess a({"-v", "-p", portA}, Config);
    TServerProcess b({"-v", "-p", FreePort()}, Config);
    auto settled = [](const std::string& out) {
        return out.find(Listening) != std::string::npos || out.find(NoDevice) != std::string::npos;
    };
    ASSERT_TRUE(a.WaitUntil(settled)) << a.Output();
    ASSERT_TRUE(b.WaitUntil(settled)) << b.Output();
    const bool aWon = a.Output().find(Opened) != std::string::npos;
    TServerProcess& winner = aWon ? a : b;
    TServerProcess& loser = aWon ? b : a;
    EXPECT_NE(winner.Output().find(Listening), std::string::npos);
    EXPECT_EQ(loser.Output().find(Opened), std::string::npos);
    EXPECT_NE(loser.Output().find(NoDevice), std::string::npos);
    EXPECT_TRUE(loser.WaitExit().has_value());
    // The loser must not have taken the winner's lock with it.
    EXPECT_TRUE(fs::exists(SystemLock(Sim.DevicePath)));
    EXPECT_TRUE(winner.Running());
    winner.Signal(SIGTERM);
    EXPECT_EQ(winner.WaitExit(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(SystemLock(Sim.DevicePath)));
}

TEST_F(SerialServer, DeviceVanishingMidServeLeavesTheServerUp) {
    std::string port;
    auto server = Start("USB:" + Sim.DevicePath + "\n", port);
    ASSERT_TRUE(server->WaitForOutput(Listening)) << server->Output();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client));

    Sim.Stop(SIGKILL);
    // The reader gives the device up; the server goes on answering nothing, without spinning.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(SystemLock(Sim.DevicePath)); }));
    client.Send("\x01?");
    EXPECT_TRUE(client.DrainQuiet(300, 2000).empty());
    const long before = server->CpuTicks();
    std::this_thread::sleep_for(Ms(1000));
    EXPECT_LT(server->CpuTicks() - before, ::sysconf(_SC_CLK_TCK) / 2);
    EXPECT_TRUE(server->Running());

    server->Input("\ny\n");
    EXPECT_EQ(server->WaitExit(), std::optional<int>(0));
}

TEST_F(SerialServer, SilentDeviceGivesWayToTheNextCandidate) {
    TPty silent;
    ASSERT_TRUE(silent.Ok());
    std::string port;
    auto server = Start("TTY:" + silent.DevicePath + "\nUSB:" + Sim.DevicePath + "\n", port);
    ASSERT_TRUE(server->WaitForOutput(Listening, 20000)) << server->Output();
    EXPECT_NE(server->Output().find(Opened + "USB:" + Sim.DevicePath), std::string::npos);
    EXPECT_EQ(server->Output().find(Opened + "TTY:"), std::string::npos);
    EXPECT_FALSE(fs::exists(SystemLock(silent.DevicePath)));
    TClient client(port);
    EXPECT_TRUE(WaitUntilServing(client));
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), std::optional<int>(0));
}
