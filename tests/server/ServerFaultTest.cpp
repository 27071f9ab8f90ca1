// The relay in this process, with faults of the system made on purpose: a reply the system refuses to
// send, and a device port that fails while the relay uses it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "base/VexConsole.h"
#include "driver/VexSerialPort.h"
#include "server/VexServer.h"
#include "tests/driver/PtyPair.h"
#include "tests/driver/SysFault.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
// A server of this process on a port it chose, with its probe file in a folder of the test's own and its
// console lines captured.
struct ServerFault : ::testing::Test {
    void SetUp() override {
        VexSetConsoleSink([this](std::string_view line) {
            const std::lock_guard guard(LinesLock);
            Lines.emplace_back(line);
        });
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) OldXdg = xdg;
        ::setenv("XDG_CONFIG_HOME", Config.Xdg.c_str(), 1);
    }
    void TearDown() override {
        Server.reset();
        VexSetConsoleSink({});
        if (OldXdg)
            ::setenv("XDG_CONFIG_HOME", OldXdg->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    // Opens the server on the devices of probe; false when it did not open.
    bool Open(const std::string& probe, uint32_t retryMs = 20, uint32_t verbose = 0) {
        Config.WriteProbe(probe);
        Server = std::make_unique<VexServer::TVexServe>();
        Server->Verbose = verbose;
        Server->Port = "";
        Server->BindAddress = "127.0.0.1";
        Server->RetryFirstMs = retryMs; // tests need not wait out the real back-off
        Server->RetryLastMs = retryMs;
        return Server->Open();
    }
    std::string Port() const { return std::to_string(Server->Relay.Socket->LocalPort()); }
    // Until a console line holds text (and also, when given, more).
    bool Said(const std::string& text, const std::string& more = "") {
        return WaitUntil([&] {
            const std::lock_guard guard(LinesLock);
            for (const std::string& line : Lines)
                if (line.find(text) != std::string::npos && line.find(more) != std::string::npos) return true;
            return false;
        });
    }
    // Declared after a test's fault: the server is gone before the fault puts the system's calls back.
    struct TServerFirst {
        std::unique_ptr<VexServer::TVexServe>& Server;
        ~TServerFirst() { Server.reset(); }
    };
    std::string AllLines() {
        const std::lock_guard guard(LinesLock);
        std::string all;
        for (const std::string& line : Lines)
            all += line + "\n";
        return all;
    }

    TTempConfig Config;
    std::optional<std::string> OldXdg;
    std::mutex LinesLock;
    std::vector<std::string> Lines;
    std::unique_ptr<VexServer::TVexServe> Server; // reset before the fault of a test goes
};
} // namespace

// Replies the system refuses to send are lost, as the protocol allows, and the relay goes on answering.
TEST_F(ServerFault, RefusedRepliesDoNotStopTheRelay) {
    TSysFault fault({{ESys::SendMsg, 1, ENOBUFS, 0, 2, "server"}, {ESys::SendMsg, 3, EIO, 0, 1, "server"}});
    const TServerFirst first{Server};
    ASSERT_TRUE(Open("NIL:\n")) << Server->Failure;
    fault.Name(Server->Relay.Socket->PollDescriptor(), "server");
    TClient client(Port());
    ASSERT_TRUE(WaitUntilServing(client)) << AllLines();
    EXPECT_EQ(fault.Hits(0), 2);
    EXPECT_EQ(fault.Hits(1), 1);
    // Every request after the faults is answered.
    for (int i = 0; i < 3; ++i) {
        client.Send(std::string("\x01?", 2));
        EXPECT_NE(Joined(client.Collect(11, 2000)).find("QM309203"), std::string::npos) << i;
    }
    EXPECT_FALSE(Server->Link().Broken());
}

// The device port fails while the relay uses it: the link breaks with the reason, the server says so and
// gives the device and its locks up at once, finds the device again and serves it.
TEST_F(ServerFault, PortErrorBreaksTheLinkAndTheServerRecovers) {
    if (::access(VexDefaultLockDir, W_OK) != 0)
        GTEST_SKIP() << "the system lock directory is not writable here";
    for (const ESys call : {ESys::Read, ESys::Write}) {
        SCOPED_TRACE(SysName(call));
        TPtySim sim("QM309203");
        ASSERT_TRUE(sim.Ok());
        const std::string lock = std::string(VexDefaultLockDir) + "/" + VexLockFileName(sim.DevicePath);
        TSysFault fault({{call, 0, EIO, 0, 1, sim.DevicePath}});
        const TServerFirst first{Server};
        // Long enough a back-off to see the locks gone before the device is taken again.
        ASSERT_TRUE(Open("TTY:" + sim.DevicePath + "\n", 500)) << Server->Failure;
        TClient client(Port());
        ASSERT_TRUE(WaitUntilServing(client)) << AllLines();
        ASSERT_TRUE(fs::exists(lock));

        fault.Arm(0);
        client.Send(std::string("\x01?", 2));
        EXPECT_TRUE(Said("Server: device link broken (device hung up or went away), looking for the device "
                         "again"))
            << AllLines();
        EXPECT_FALSE(fs::exists(lock)) << "the lock outlived the broken link";
        EXPECT_EQ(fault.Hits(0), 1);
        EXPECT_TRUE(Said("Server: serving device ", " again")) << AllLines();
        ASSERT_TRUE(WaitUntilServing(client)) << AllLines();
        EXPECT_TRUE(fs::exists(lock));
        Server.reset();
        EXPECT_FALSE(fs::exists(lock));
        const std::lock_guard guard(LinesLock);
        Lines.clear();
    }
}

// The link breaks while the downstream thread waits to write a request to a device that stopped
// reading: the writer lets go at once (the rest of the request is dropped, not timed out), the server
// frees the link only once that thread has left it, and serves the device again.
TEST_F(ServerFault, BreakWhileAWriterIsStalledOnTheDeviceRecovers) {
    if (::access(VexDefaultLockDir, W_OK) != 0)
        GTEST_SKIP() << "the system lock directory is not writable here";
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    ASSERT_TRUE(Open("TTY:" + sim.DevicePath + "\n", 20, 1)) << Server->Failure;
    ASSERT_TRUE(Said("Server: downstream thread ")) << AllLines();
    unsigned tid = 0;
    {
        const std::lock_guard guard(LinesLock);
        for (const std::string& line : Lines)
            if (std::sscanf(line.c_str(), "Server: downstream thread %x running", &tid) == 1) break;
    }
    ASSERT_GT(tid, 0u);
    const auto downstream = static_cast<pid_t>(tid);
    TClient client(Port());
    ASSERT_TRUE(WaitUntilServing(client)) << AllLines();
    const std::string request = "\x01" + std::string(60000, 'x'); // far more than the line holds
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        {
            const std::lock_guard guard(LinesLock);
            Lines.clear();
        }
        ASSERT_EQ(::kill(sim.Pid(), SIGSTOP), 0); // the device reads nothing more
        const uint64_t before = Server->Statistics.Value("datagrams_in");
        client.Send(request);
        // Received, then asleep: only the wait for room on the line can hold it before the write ends.
        ASSERT_TRUE(WaitUntil([&] {
            return Server->Statistics.Value("datagrams_in") > before && VexThreadInPoll(downstream);
        })) << AllLines();
        TVexLink* link = Server->ActiveLink();
        ASSERT_NE(link, nullptr);
        link->SetBroken("broken by the test");
        EXPECT_TRUE(Said("Server: device link broken (broken by the test), looking for the device again"))
            << AllLines();
        // Part of the request went out before the wait, and the wait ended without running out.
        EXPECT_TRUE(Said("Dropped: ", " of 60000 command bytes")) << AllLines();
        ::kill(sim.Pid(), SIGCONT);
        EXPECT_TRUE(Said("Server: serving device ", " again")) << AllLines();
        const std::string lines = AllLines();
        EXPECT_EQ(lines.find("Dropped: 60000 of"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("leTimeOut"), std::string::npos) << "the writer waited out its stall\n" << lines;
        EXPECT_TRUE(WaitUntilServing(client)) << AllLines();
    }
}
