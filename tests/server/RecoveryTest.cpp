// A device link that breaks while serving: the server keeps its port, gives the device up, looks for it
// again with a back-off and serves whatever comes back, as the probe file names it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <unistd.h>

#include "driver/VexSerialPort.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
const std::string Broken = "Server: device link broken";
const std::string Again = ") again";
// The search for the device starts after 50 ms and repeats at most every 200 ms, instead of after 1 s
// and at most every 10 s: the behaviour is the same, the tests wait less.
const std::vector<std::string> ShortBackOff = {"VEXMON_TEST_BACKOFF_MS=50,200"};

std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

// Whether "?" is answered with the model identifier within timeoutMs, asking once.
bool Answers(TClient& client, const std::string& model, int timeoutMs = 3000) {
    client.Send(std::string("\x05?", 2));
    return Joined(client.Collect(11, timeoutMs)).find(model) != std::string::npos;
}

// A stable name for a pty that comes and goes, as /dev/serial/by-id gives one.
void PointAt(const fs::path& link, const std::string& target) {
    const fs::path next = link.string() + ".new";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link); // atomic: the server never sees the name missing
}

class Recovery : public TSystemLockTest {};
} // namespace

TEST_F(Recovery, SerialDeviceThatVanishesAndComesBackUnderItsName) {
    // The second device is another model: the one that comes back is served and named.
    auto first = std::make_unique<TPtySim>("QM309203");
    ASSERT_TRUE(first->Ok());
    const fs::path byId = Config.Root / "usb-Vexmon_scope";
    PointAt(byId, first->DevicePath);
    Config.WriteProbe("USB:" + byId.string() + "\n");
    // Without -v: the recovery lines show anyway.
    TServerProcess server({"-p"}, Config, std::nullopt, ShortBackOff);
    const std::string port = server.BoundPort();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client)) << server.Output();

    // Gone from its name first: the number it leaves free may go to another test's pty meanwhile.
    fs::remove(byId);
    first->Stop(SIGKILL);
    ASSERT_TRUE(server.WaitForOutput(Broken)) << server.Output();
    EXPECT_FALSE(Answers(client, "QM", 500)) << "no device, no answer";

    TPtySim second("QM563200");
    ASSERT_TRUE(second.Ok());
    PointAt(byId, second.DevicePath);
    ASSERT_TRUE(server.WaitForOutput(Again, 20000)) << server.Output();
    EXPECT_NE(server.Output().find("(QM563200) again"), std::string::npos) << server.Output();
    client.DrainQuiet(100, 1000);
    EXPECT_TRUE(Answers(client, "QM563200")) << "the first request after the return is answered";
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(3000), std::optional<int>(0));
}

TEST_F(Recovery, RemoteServerKilledAndRestarted) {
    TBackServer back;
    // The restarted remote must come back on the same port: the one the system chose for the first.
    const std::string backPort = back.Port;
    ASSERT_TRUE(back.Serving());
    Config.WriteProbe("UDP:127.0.0.1:" + Hex4(backPort) + "\n");
    // Bound to one address, so that its socket is told apart from the link's.
    TServerProcess front({"-b", "127.0.0.1", "-p"}, Config, std::nullopt, ShortBackOff);
    const std::string port = front.BoundPort();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client)) << front.Output();

    back.Kill(); // killed, not stopped
    // The next request meets the closed port: that breaks the link.
    for (int i = 0; i < 50 && front.Output().find(Broken) == std::string::npos; ++i) {
        client.Send(std::string("\x06?", 2));
        front.WaitForOutput(Broken, 100);
    }
    ASSERT_NE(front.Output().find(Broken), std::string::npos) << front.Output();

    back.Start(backPort);
    ASSERT_TRUE(front.WaitForOutput(Again, 25000)) << front.Output();
    client.DrainQuiet(100, 1000);
    EXPECT_TRUE(Answers(client, "QM309203")) << "the restarted server's first answer is taken";
    front.Signal(SIGTERM);
    EXPECT_EQ(front.WaitExit(3000), std::optional<int>(0));
}

// A remote that refuses is asked again soon, however long it has refused (a refusal costs it one
// datagram): once a server answers there, the link serves again within about a second. The back-off
// alone, grown through 8 s of refusals, would wait up to 8 s more.
TEST_F(Recovery, RefusingRemoteIsServedSoonAfterItAnswers) {
    TBackServer back;
    const std::string backPort = back.Port;
    ASSERT_TRUE(back.Serving());
    Config.WriteProbe("UDP:127.0.0.1:" + Hex4(backPort) + "\n");
    TServerProcess front({"-b", "127.0.0.1", "-p"}, Config); // the real back-off
    const std::string port = front.BoundPort();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client)) << front.Output();

    back.Kill();
    for (int i = 0; i < 50 && front.Output().find(Broken) == std::string::npos; ++i) {
        client.Send(std::string("\x06?", 2));
        front.WaitForOutput(Broken, 100);
    }
    ASSERT_NE(front.Output().find(Broken), std::string::npos) << front.Output();
    EXPECT_FALSE(front.WaitForOutput(Again, 8000)) << "served without a remote";

    back.Start(backPort);
    ASSERT_TRUE(back.Serving());
    const auto answered = Clock::now();
    ASSERT_TRUE(front.WaitForOutput(Again, 15000)) << front.Output();
    const auto late = std::chrono::duration_cast<Ms>(Clock::now() - answered);
    std::cout << "[ serving  ] again " << late.count() << " ms after the remote answered\n";
    // Within 1.5 s on a quiet machine; the bound leaves room for a loaded one and for sanitizer builds.
    EXPECT_LT(late, Ms(3000));
    client.DrainQuiet(100, 1000);
    EXPECT_TRUE(Answers(client, "QM309203"));
    front.Signal(SIGTERM);
    EXPECT_EQ(front.WaitExit(3000), std::optional<int>(0));
}

TEST_F(Recovery, StopEndsTheSearchForTheDevice) {
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    TServerProcess server({"-p"}, Config, std::nullopt, ShortBackOff);
    const std::string port = server.BoundPort();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client));
    // The search must not find another test's pty under the number this one leaves free.
    Config.WriteProbe("# the device is gone\n");
    sim.Stop(SIGKILL);
    ASSERT_TRUE(server.WaitForOutput(Broken));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(3000), std::optional<int>(0)) << "the back-off held the stop";
}
