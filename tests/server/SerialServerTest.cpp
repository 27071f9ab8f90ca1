// The server program on a serial device: the simulated instrument behind a pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "discovery/VexLinkSpec.h"
#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/VexToolRun.h"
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

// The server locks its devices where every program on the system does, by name and by device number.
std::string SystemLock(const std::string& device) {
    return std::string(VexDefaultLockDir) + "/" + VexLockFileName(device);
}
std::string SystemNumberLock(const std::string& device) {
    struct stat st {};
    EXPECT_EQ(::stat(device.c_str(), &st), 0) << device;
    return std::string(VexDefaultLockDir) + "/" + VexDeviceLockFileName(st.st_rdev);
}

// A symbolic link to target in dir under name, relative as the system's by-id links are.
std::string RelativeLink(const fs::path& dir, const std::string& name, const std::string& target) {
    fs::create_directories(dir);
    fs::create_symlink(fs::relative(target, dir), dir / name);
    return (dir / name).string();
}

std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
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
        auto server = std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p"}, Config);
        port = server->BoundPort(30000);
        return server;
    }

    TTempConfig Config;
    TPtySim Sim{Model};
};
} // namespace

TEST_F(SerialServer, RelaysTheInstrumentAndUnlocksAtShutdown) {
    struct TCase {
        const char* Method;
        int Signal; // 0: the operator's "y"
    };
    for (const TCase& c : {TCase{"USB:", 0}, TCase{"TTY:", SIGTERM}, TCase{"USB:", SIGHUP}}) {
        SCOPED_TRACE(std::string(c.Method) + " " + std::to_string(c.Signal));
        std::string port;
        auto server = Start(std::string(c.Method) + Sim.DevicePath + "\n", port);
        ASSERT_TRUE(server->WaitForOutput(Listening)) << server->Output();
        EXPECT_NE(server->Output().find(Opened + c.Method + Sim.DevicePath), std::string::npos);
        const std::string lock = SystemLock(Sim.DevicePath);
        const std::string numberLock = SystemNumberLock(Sim.DevicePath);
        ASSERT_TRUE(fs::exists(lock));
        EXPECT_EQ(LockOwner(lock), server->Pid);
        EXPECT_EQ(LockOwner(numberLock), server->Pid);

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
            server->Signal(c.Signal);
        } else {
            server->Input("\ny\n");
        }
        EXPECT_EQ(server->WaitExit(), std::optional<int>(0));
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_FALSE(fs::exists(numberLock));
    }
}

// One device, one owner, however its path is spelled: a second server is refused under every alias
// and names the process that holds the device.
TEST_F(SerialServer, OneDeviceOneOwnerWhateverItsName) {
    const std::string rest = Sim.DevicePath.substr(5); // after "/dev/"
    const std::string aliases[] = {
        "/dev/./" + rest,
        "/dev//" + rest,
        RelativeLink(Config.Root / "links", "vexmon", Sim.DevicePath),
        RelativeLink(Config.Root / "serial" / "by-id", "usb-Vexmon_QM309203_0001-if00-port0", Sim.DevicePath),
    };
    std::string port;
    auto owner = Start("USB:" + Sim.DevicePath + "\n", port);
    ASSERT_TRUE(owner->WaitForOutput(Listening)) << owner->Output();
    const std::string holder = "locked by process " + std::to_string(owner->Pid);
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        TTempConfig other;
        other.WriteProbe("USB:" + alias + "\n");
        TServerProcess second({"-v", "-p"}, other);
        EXPECT_EQ(second.WaitExit(30000), std::optional<int>(1));
        EXPECT_NE(second.Output().find("Server: could not open USB:" + alias + ": " + holder + "\n"),
                  std::string::npos)
            << second.Output();
        EXPECT_EQ(second.Output().find(Opened), std::string::npos);
        EXPECT_NE(second.ErrorOutput().find("no device opened: 1 candidate tried"), std::string::npos)
            << second.ErrorOutput();
    }
    TClient client(port);
    EXPECT_TRUE(WaitUntilServing(client));
    owner->Signal(SIGTERM);
    EXPECT_EQ(owner->WaitExit(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(SystemLock(Sim.DevicePath)));
    EXPECT_FALSE(fs::exists(SystemNumberLock(Sim.DevicePath)));
}

// With -v each candidate that does not open says why in one line; vexmon-query gives the same reason.
TEST_F(SerialServer, EachFailedCandidateSaysWhy) {
    TPty silent;
    ASSERT_TRUE(silent.Ok());
    // A device that only root may open, tried by a server that is not root (when the test is root).
    TPty guarded;
    ASSERT_TRUE(guarded.Ok());
    ASSERT_EQ(::chmod(guarded.DevicePath.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    constexpr uid_t Nobody = 65534;
    // A remote that takes requests and never answers.
    TVexUdpSocket mute;
    ASSERT_EQ(mute.Bind("127.0.0.1", ""), NoError);
    // A port where nothing listens any more: the system refuses at once.
    TVexUdpSocket gone;
    ASSERT_EQ(gone.Bind("127.0.0.1", ""), NoError);
    const std::string gonePort = std::to_string(gone.LocalPort());
    gone.Close();
    struct TCase {
        std::string Spec;
        std::string Reason;
        bool AsNobody = false;
    };
    const TCase cases[] = {
        {"USB:" + (Config.Root / "missing").string(), "No such file or directory"},
        {"TTY:" + guarded.DevicePath, "Permission denied", true},
        {"TTY:" + silent.DevicePath, "no answer to the reset or identification within 100 ms"},
        {"USB:" + Sim.DevicePath + ":1250000:QN8", "identifier QM309203 refused by the pattern QN8"},
        // Nothing listens: the system refuses at once, which is not the silence of a server that is there.
        {"UDP:127.0.0.1:" + Hex4(gonePort), "the remote refused: port unreachable"},
        {"UDP:127.0.0.1:" + Hex4(std::to_string(mute.LocalPort())),
         "the remote did not answer within 2000 ms"},
    };
    // nobody runs copies that it can reach wherever the build tree is.
    const TProgramCopies programs({"vexmon-server", "vexmon-query"});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        if (c.AsNobody && !root) continue; // the owner of the device may open it anyway
        if (c.AsNobody && !programs.Problem().empty()) {
            std::cout << "the case run as nobody is skipped: " << programs.Problem() << "\n";
            continue;
        }
        const std::string name = TVexLinkSpec(c.Spec).FullText();
        TTempConfig config;
        config.WriteProbe(c.Spec + "\n");
        const std::optional<uid_t> user = c.AsNobody ? std::optional<uid_t>(Nobody) : std::nullopt;
        if (user)
            for (const auto& dir : {config.Root, config.Xdg, config.ProbeDir()})
                fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const std::string dir = user ? programs.Dir() : std::string(VEX_BIN_DIR);
        TServerProcess server({"-v", "-p"}, config, user, {}, dir + "/vexmon-server");
        EXPECT_EQ(server.WaitExit(30000), std::optional<int>(1));
        EXPECT_NE(server.Output().find("Server: could not open " + name + ": " + c.Reason + "\n"),
                  std::string::npos)
            << server.Output();
        const TToolResult query = RunTool("vexmon-query", {c.Spec}, 20000, user, dir);
        EXPECT_EQ(query.Status, 1);
        EXPECT_EQ(query.Err, "vexmon-query: the link " + name + " did not open: " + c.Reason + "\n");
    }
    EXPECT_FALSE(fs::exists(SystemLock(silent.DevicePath)));
    EXPECT_FALSE(fs::exists(SystemLock(guarded.DevicePath)));
}

// A server killed in the middle of a long block leaves its locks and a simulator with output queued;
// the next server replaces the stale locks, finds a quiet line and identifies the instrument.
TEST_F(SerialServer, RestartAfterAKillInTheMiddleOfABlock) {
    std::string port;
    auto first = Start("USB:" + Sim.DevicePath + "\n", port);
    ASSERT_TRUE(first->WaitForOutput(Listening)) << first->Output();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client));
    client.Send("\x07[1d]@[10]s[17]@[10]sA"); // a block of 16 MiB
    ASSERT_GE(Joined(client.Collect(64 * 64)).size(), 64u * 64);
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->WaitExit().has_value());
    EXPECT_TRUE(fs::exists(SystemLock(Sim.DevicePath)));

    std::string port2;
    auto second = Start("USB:" + Sim.DevicePath + "\n", port2);
    ASSERT_TRUE(second->WaitForOutput(Listening, 30000)) << second->Output();
    EXPECT_NE(second->Output().find(Opened + "USB:" + Sim.DevicePath), std::string::npos);
    TClient fresh(port2);
    fresh.Send(std::string("\x01?", 2));
    EXPECT_EQ(Joined(fresh.Collect(11)), "?\rQM309203\r");
    second->Signal(SIGTERM);
    EXPECT_EQ(second->WaitExit(), std::optional<int>(0));
}

// A device that is still sending (the rest of a block) when the server opens it: the reset drains it
// and the identification then succeeds.
TEST_F(SerialServer, DeviceStillSendingAtOpenIsDrainedThenIdentified) {
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(::fcntl(pty.Master.Get(), F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> stop{false};
    // The instrument: 1.5 s of zero bytes as fast as the pty takes them, then its answers, which queue
    // up behind the stream meanwhile.
    std::thread device([&] {
        auto machine = TVexVM::CreateByID(Model);
        const auto start = std::chrono::steady_clock::now();
        const auto streamEnd = start + Ms(1500);
        const auto end = start + Ms(40000);
        const std::string zeros(4096, '\0');
        std::string pending;
        while (!stop && std::chrono::steady_clock::now() < end) {
            const bool streaming = std::chrono::steady_clock::now() < streamEnd;
            if (streaming) [[maybe_unused]]
                ssize_t n = ::write(pty.Master.Get(), zeros.data(), zeros.size());
            pollfd pfd{pty.Master.Get(), POLLIN, 0};
            ::poll(&pfd, 1, streaming ? 1 : 5);
            char buffer[4096];
            const ssize_t n = ::read(pty.Master.Get(), buffer, sizeof buffer);
            if (n > 0) {
                machine->Feed(buffer, static_cast<size_t>(n));
                std::string out;
                machine->TakeOutput(out, 0);
                pending += out;
            }
            if (!streaming && !pending.empty()) {
                const ssize_t written = ::write(pty.Master.Get(), pending.data(), pending.size());
                if (written > 0) pending.erase(0, static_cast<size_t>(written));
            }
        }
    });
    std::string port;
    auto server = Start("TTY:" + pty.DevicePath + "\n", port);
    const bool listening = server->WaitForOutput(Listening, 30000);
    if (listening) {
        TClient client(port);
        EXPECT_TRUE(WaitUntilServing(client));
        server->Signal(SIGTERM);
        EXPECT_EQ(server->WaitExit(), std::optional<int>(0));
    }
    stop = true;
    device.join();
    EXPECT_TRUE(listening) << server->Output();
}

TEST_F(SerialServer, TwoServersRacingForOneDevice) {
    // The two know the device under different names.
    Config.WriteProbe("TTY:" + Sim.DevicePath + "\n");
    TTempConfig other;
    other.WriteProbe(
        "TTY:" + RelativeLink(other.Root / "serial" / "by-id", "usb-Vexmon-port0", Sim.DevicePath) + "\n");
    TServerProcess a({"-v", "-p"}, Config);
    TServerProcess b({"-v", "-p"}, other);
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
    EXPECT_NE(loser.Output().find(": locked by "), std::string::npos) << loser.Output();
    EXPECT_EQ(loser.WaitExit(), std::optional<int>(1));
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

    // The server looks for its device again: it must not find another test's pty under the number
    // this one leaves free.
    Config.WriteProbe("# the device is gone\n");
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
