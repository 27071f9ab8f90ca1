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
    bool Open(const std::string& probe, uint32_t retryMs = 20) {
        Config.WriteProbe(probe);
        Server = std::make_unique<VexServer::TVexServe>();
        Server->Port = "";
        Server->BindAddress = "127.0.0.1";
        Server->RetryFirstMs = retryMs; // tests need not wait out the real back-off
        Server->RetryLastMs = retryMs;
        return Server->Open();
    }
    std::string Port() const { return std::to_string(Server->Socket->LocalPort()); }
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
    fault.Name(Server->Socket->PollDescriptor(), "server");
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
