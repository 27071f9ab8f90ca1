#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "driver/VexLink.h"
#include "driver/VexSockTTY.h"
#include "tests/VexNoError.h"
#include "tests/driver/InputWait.h"
#include "tests/driver/PtyPair.h"
#include "virtual/VexVirtual.h"

namespace fs = std::filesystem;
using namespace vextest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {
constexpr const char* Model = "QM309203";

// What the simulated instrument answers to input, from a machine of its own.
TVexBytes Expected(const TVexBytes& input) {
    auto machine = TVexVM::CreateByID(Model);
    TVexBytes rest;
    TVexBytes s = input;
    while (!s.empty()) {
        machine->Interpret(s, rest);
        s.swap(rest);
        if (!s.empty()) s.erase(0, 1);
    }
    TVexBytes out;
    machine->TakeOutput(out, 0);
    return out;
}

// The code a read raises, leOK when it gave its bytes.
EVexLinkErrno ReadCode(TVexLink& link, TVexBytes& s, int32_t count, int32_t timeoutMs) {
    try {
        link.Read(s, count, timeoutMs);
        return leOK;
    } catch (const EVexLink& e) {
        return e.Errno;
    }
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Links on serial transports whose locks go to a scratch directory.
struct SockTTY : ::testing::Test {
    std::unique_ptr<TVexLink> MakeLink(const std::string& spec) {
        TVexLinkSpec parsed(spec);
        EXPECT_TRUE(parsed.Valid) << spec;
        return std::make_unique<TVexLink>(parsed, [this](TVexSockContext& context) {
            auto sock = std::make_unique<TVexSockTTY>(context, LockDir);
            Sock = sock.get();
            return sock;
        });
    }
    std::string LockPath(const std::string& device) const { return LockDir + "/" + VexLockFileName(device); }
    // A link opened without talking to the device, for tests that play the device themselves.
    std::unique_ptr<TVexLink> OpenQuiet(const std::string& spec) {
        auto link = MakeLink(spec);
        link->NoEcho = true;
        EXPECT_TRUE(link->Connect());
        return link;
    }
    // Reading serves as the test that the reader runs: a broken port fails every read quickly.
    static void ExpectBroken(TVexLink& link) {
        TVexBytes s;
        EXPECT_EQ(ReadCode(link, s, 1, 2000), leBroken);
        const auto start = steady_clock::now();
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(ReadCode(link, s, 1, 2000), leBroken);
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
    }

    TScratchDir Scratch;
    std::string LockDir = Scratch.Path() + "/lock";
    TVexSockTTY* Sock = nullptr; // owned by the link
};
} // namespace

TEST(PtySim, EndsCleanlyOnSignalOrEndOfInput) {
    {
        TPtySim sim(Model);
        ASSERT_TRUE(sim.Ok());
        EXPECT_TRUE(fs::exists(sim.DevicePath));
        const int status = sim.Stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    {
        TPtySim sim(Model);
        ASSERT_TRUE(sim.Ok());
        const int status = sim.CloseInput();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(SockTTY, IdentifiesAndRelaysThroughThePtySimulator) {
    TPtySim sim(Model);
    ASSERT_TRUE(sim.Ok());
    auto link = MakeLink("TTY:" + sim.DevicePath);
    ASSERT_TRUE(link->Connect());
    EXPECT_EQ(link->DeviceID, TVexVM::CreateByID(Model)->Identity);
    EXPECT_EQ(fs::exists(LockPath(sim.DevicePath)), true);

    // Pass-through, as the server relays: every device byte reaches the reader, in order.
    link->NoEcho = true;
    TVexBytes s;
    link->Write("?");
    ASSERT_EQ(ReadCode(*link, s, 11, 1000), leOK);
    EXPECT_EQ(s, Expected("?"));

    const TVexBytes block = Expected("A");
    ASSERT_GT(block.size(), 60000u); // several passes of the reader
    link->Write("A");
    ASSERT_EQ(ReadCode(*link, s, static_cast<int32_t>(block.size()), 2000), leOK);
    EXPECT_EQ(s, block);

    const TVexBytes sized = "[1c]@[04]s[16]@[08]sA";
    link->Write(sized);
    const TVexBytes want = Expected("A" + sized).substr(block.size());
    ASSERT_EQ(ReadCode(*link, s, static_cast<int32_t>(want.size()), 2000), leOK);
    EXPECT_EQ(s, want);
    EXPECT_EQ(link->Available(), 0);

    link->Disconnect();
    EXPECT_FALSE(fs::exists(LockPath(sim.DevicePath)));
}

TEST_F(SockTTY, MethodChoosesRateAndFlowControl) {
    struct TCase {
        const char* Method;
        const char* Rate;
        uint32_t Baud;
        bool HardwareFlow;
    };
    const TCase cases[] = {
        {"USB:", "", 1250000, true},
        {"TTY:", "", 115200, false},
        {"TTY:", ":1250000", 1250000, false},
        {"USB:", ":57600", 57600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + c.Rate);
        TPty pty;
        ASSERT_TRUE(pty.Ok());
        auto link = OpenQuiet(c.Method + pty.DevicePath + c.Rate);
        TVexFd device(::open(pty.DevicePath.c_str(), O_RDWR | O_NOCTTY));
        termios tio{};
        ASSERT_EQ(::tcgetattr(device.Get(), &tio), 0);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.HardwareFlow);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        uint32_t baud = 0;
        ASSERT_EQ(VexGetSerialBaud(device.Get(), baud), NoError);
        EXPECT_EQ(baud, c.Baud);
    }
}

TEST_F(SockTTY, ReaderStartsAtTheFirstRead) {
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    auto link = OpenQuiet("TTY:" + pty.DevicePath);
    pty.Send("early");
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(link->Available(), 0); // still in the system's buffer
    TVexBytes s;
    ASSERT_EQ(ReadCode(*link, s, 5, 1000), leOK);
    EXPECT_EQ(s, "early");
    pty.Send("xy");
    EXPECT_TRUE(WaitUntil([&] { return link->Available() == 2; }));
}

// Before the first read nothing is read from the port, so the wait can only sleep; once the reader runs,
// the first bytes from the device end it.
TEST_F(SockTTY, WaitAvailableEndsAtTheDeviceBytesOnceTheReaderRuns) {
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    auto link = OpenQuiet("TTY:" + pty.DevicePath);
    const vextest::TInputWait wait = [&](uint32_t ms) { return link->WaitAvailable(ms); };
    pty.Send("early");
    vextest::ExpectQuietWaitRunsOut(wait);
    TVexBytes s;
    ASSERT_EQ(ReadCode(*link, s, 5, 1000), leOK);
    vextest::ExpectQuietWaitRunsOut(wait);
    vextest::ExpectWokenByArrival(wait, [&] { pty.Send("xyz"); });
    ASSERT_EQ(ReadCode(*link, s, 3, 1000), leOK);
    EXPECT_EQ(s, "xyz");
}

TEST_F(SockTTY, SilentPortTimesOutAndPurgeAborts) {
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    auto link = OpenQuiet("TTY:" + pty.DevicePath);
    TVexBytes s;
    const auto start = steady_clock::now();
    EXPECT_EQ(ReadCode(*link, s, 10, 100), leTimeOut);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(3));

    // A purge wakes a read that waits, well before its time-out.
    std::atomic<int> code{-1};
    std::thread reader([&] {
        TVexBytes got;
        code = ReadCode(*link, got, 10, 10000);
    });
    ASSERT_NE(Sock->Reader(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return Sock->Reader()->Queue->Waiters() == 1; }));
    const auto purgeStart = steady_clock::now();
    Sock->Purge();
    reader.join();
    EXPECT_EQ(code, leAbort);
    EXPECT_LT(steady_clock::now() - purgeStart, std::chrono::seconds(5));
    // The purge is used up: the next read works again.
    pty.Send("ok");
    EXPECT_EQ(ReadCode(*link, s, 2, 1000), leOK);
    EXPECT_EQ(s, "ok");
}

TEST_F(SockTTY, SimulatorVanishingMidServeBreaksTheLink) {
    TPtySim sim(Model);
    ASSERT_TRUE(sim.Ok());
    auto link = MakeLink("USB:" + sim.DevicePath);
    ASSERT_TRUE(link->Connect());
    link->NoEcho = true;
    TVexBytes s;
    link->Write("?");
    ASSERT_EQ(ReadCode(*link, s, 11, 1000), leOK);

    sim.Stop(SIGKILL);
    ExpectBroken(*link);
    // The reader gave the device up, lock included; writing to it is harmless.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(LockPath(sim.DevicePath)); }));
    EXPECT_FALSE(Sock->Port().IsOpen());
    link->Write("?");

    // Broken, the reader only wakes every few milliseconds.
    const double cpu = CpuSeconds();
    const auto wall = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(400));
    const double wallSeconds = std::chrono::duration<double>(steady_clock::now() - wall).count();
    EXPECT_LT(CpuSeconds() - cpu, 0.5 * wallSeconds);

    const auto start = steady_clock::now();
    link.reset();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(SockTTY, ClosedDeviceSideBreaksTheLink) {
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    auto link = OpenQuiet("TTY:" + pty.DevicePath);
    TVexBytes s;
    pty.Send("a");
    ASSERT_EQ(ReadCode(*link, s, 1, 1000), leOK);
    pty.Master.Reset();
    ExpectBroken(*link);
    // Close after a failure is harmless, and the link can be opened again on a working device.
    link->Disconnect();
    EXPECT_FALSE(fs::exists(LockPath(pty.DevicePath)));
}

TEST_F(SockTTY, SilentDeviceFailsIdentification) {
    for (const char* method : {"TTY:", "USB:"}) {
        SCOPED_TRACE(method);
        TPty pty;
        ASSERT_TRUE(pty.Ok());
        auto link = MakeLink(method + pty.DevicePath);
        const auto start = steady_clock::now();
        EXPECT_FALSE(link->Connect());
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(link->Opened);
        EXPECT_FALSE(fs::exists(LockPath(pty.DevicePath)));
        // The identification went out on the wire.
        EXPECT_NE(pty.Receive(1000, 300).find('?'), std::string::npos);
    }
}

TEST_F(SockTTY, CloseReleasesThePortWithOrWithoutReader) {
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    for (bool read : {false, true}) {
        SCOPED_TRACE(read);
        auto link = OpenQuiet("TTY:" + pty.DevicePath);
        ASSERT_TRUE(fs::exists(LockPath(pty.DevicePath)));
        if (read) {
            TVexBytes s;
            pty.Send("r");
            ASSERT_EQ(ReadCode(*link, s, 1, 1000), leOK);
        }
        link->Disconnect();
        EXPECT_FALSE(Sock->Port().IsOpen());
        EXPECT_FALSE(fs::exists(LockPath(pty.DevicePath)));
        EXPECT_EQ(Sock->Available(), 0);
        pty.Send("later");
        EXPECT_TRUE(link->Connect());
        TVexBytes s;
        EXPECT_EQ(ReadCode(*link, s, 1, 50), leTimeOut); // flushed at open
    }
}
