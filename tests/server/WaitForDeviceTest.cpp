// -w: a server that finds no device at start serves its port and looks for the device as it does after
// losing one, and takes it as soon as it appears.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "driver/VexSerialLatency.h"
#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
const std::string Waiting = "), waiting for one to appear";

std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

// The port the server chose, from its verbose "opened UDP socket" line.
std::string ChosenPort(TServerProcess& server) {
    const std::string& out = server.Output();
    const size_t line = out.find("opened UDP socket on \"");
    const size_t port = line == std::string::npos ? line : out.find("\" port ", line);
    if (port == std::string::npos) return {};
    const size_t digits = port + 7;
    const size_t end = out.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits || out[end] != '\n') return {};
    return out.substr(digits, end - digits);
}

// A stable name for a pty, put in place by rename as udev does.
void PointAt(const fs::path& link, const std::string& target) {
    const fs::path next = link.string() + ".new";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
}

class WaitForDevice : public TSystemLockTest {};
} // namespace

TEST_F(WaitForDevice, ServesAtOnceWhenItsWatchedLinkAppears) {
    // A back-off this long cannot be what finds the device within the bound below.
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=60000,60000");
    const fs::path byId = Config.Root / "serial" / "by-id";
    const fs::path link = byId / "usb-Vexmon_scope";
    Config.WriteProbe("USB:" + link.string() + "\n");
    TServerProcess server({"-w", "-v", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Waiting)) << server.Output();
    const std::string port = ChosenPort(server);
    ASSERT_FALSE(port.empty()) << server.Output();
    EXPECT_EQ(server.Output().find("NO DEVICE AVAILABLE"), std::string::npos) << "waiting is no failure";
    TClient client(port);
    client.Send(std::string("\x01?", 2));
    EXPECT_TRUE(client.Collect(1, 300).empty()) << "no device, no answer";

    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    fs::create_directories(byId); // the folders come first, as udev makes them
    const auto appeared = Clock::now();
    PointAt(link, sim.DevicePath);
    ASSERT_TRUE(WaitUntilServing(client, 2000)) << server.Output();
    EXPECT_LT(Clock::now() - appeared, Ms(2000));
    EXPECT_NE(server.Output().find("Server: serving device USB:" + link.string() + " (QM309203)\n"),
              std::string::npos)
        << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(3000), std::optional<int>(0));
}

// The device's link comes with a folder above it that is renamed into place (a whole tree made
// elsewhere, as a tool that swaps a configuration folder does): seen at once, not at the back-off.
TEST_F(WaitForDevice, ServesAtOnceWhenAFolderAboveTheLinkIsRenamedIntoPlace) {
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=60000,60000");
    const fs::path top = Config.Root / "devices";
    const fs::path link = top / "serial" / "by-id" / "usb-Vexmon_scope";
    fs::create_directories(link.parent_path()); // the way is there, without the device
    Config.WriteProbe("USB:" + link.string() + "\n");
    TServerProcess server({"-w", "-v", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Waiting)) << server.Output();
    const std::string port = ChosenPort(server);
    ASSERT_FALSE(port.empty()) << server.Output();

    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    // Made beside the way, then the old folder renamed away and the new one renamed into its place.
    const fs::path next = Config.Root / "devices.next";
    fs::create_directories(next / "serial" / "by-id");
    PointAt(next / "serial" / "by-id" / "usb-Vexmon_scope", sim.DevicePath);
    fs::rename(top, Config.Root / "devices.old");
    const auto appeared = Clock::now();
    fs::rename(next, top);
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client, 5000)) << server.Output();
    EXPECT_LT(Clock::now() - appeared, Ms(5000));
    EXPECT_NE(server.Output().find("Server: serving device USB:" + link.string() + " (QM309203)\n"),
              std::string::npos)
        << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(3000), std::optional<int>(0));
}

TEST_F(WaitForDevice, ServesWithinTheBackOffWhatCannotBeWatched) {
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=100,200");
    TTempConfig backConfig;
    backConfig.WriteProbe("NIL:\n");
    // The remote's port is named before it exists.
    const std::string backPort = PortOutsideTheSystemsChoices();
    ASSERT_FALSE(backPort.empty()) << "no port below the system's range is free";
    Config.WriteProbe("UDP:127.0.0.1:" + Hex4(backPort) + "\n");
    TServerProcess front({"-w", "-v", "-p"}, Config);
    ASSERT_TRUE(front.WaitForOutput(Waiting)) << front.Output();
    const std::string port = ChosenPort(front);
    ASSERT_FALSE(port.empty()) << front.Output();

    TServerProcess back({"-p", backPort}, backConfig);
    {
        TClient probe(backPort);
        ASSERT_TRUE(WaitUntilServing(probe));
    }
    // A try that began before the remote was up may run to its 2 s time-out; then the back-off.
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client, 6000)) << front.Output();
    EXPECT_NE(front.Output().find("Server: serving device UDP:127.0.0.1:" + Hex4(backPort)), std::string::npos)
        << front.Output();
    front.Signal(SIGTERM);
    EXPECT_EQ(front.WaitExit(3000), std::optional<int>(0));
}

TEST_F(WaitForDevice, OneLineWithoutVerboseAndSigtermEndsTheWaitAtOnce) {
    // A candidate that exists but never answers: the search holds its lock for each try.
    TPty silent;
    ASSERT_TRUE(silent.Ok());
    std::string canonical;
    ASSERT_EQ(VexCanonicalDevice(silent.DevicePath, canonical), NoError);
    struct stat st {};
    ASSERT_EQ(::stat(canonical.c_str(), &st), 0);
    const fs::path locks[] = {fs::path(VexDefaultLockDir) / VexLockFileName(canonical),
                              fs::path(VexDefaultLockDir) / VexDeviceLockFileName(st.st_rdev)};
    // And its adapter's timer, set for each try: a stop in the middle of one puts it back too.
    const fs::path timer = Config.Root / "sys/class/tty" / VexSysfsTtyName(canonical) / "device/latency_timer";
    fs::create_directories(timer.parent_path());
    std::ofstream(timer) << "16\n";
    Config.Environment.push_back("VEXMON_SYSFS=" + (Config.Root / "sys").string());
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=50,50");
    Config.WriteProbe("TTY:" + silent.DevicePath + "\nUSB:" + (Config.Root / "absent").string() + "\n");
    TServerProcess server({"-w", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Waiting)) << server.Output();
    // The search tries again: its reset reaches the device, and the lock is held right now.
    silent.Receive(1, 5000);
    ASSERT_FALSE(silent.Receive(1, 5000).empty()) << "the search tries the device again";
    // It waits at least 100 ms for an echo that never comes: the timer is at 1 ms meanwhile.
    std::string value;
    std::getline(std::ifstream(timer) >> std::ws, value);
    EXPECT_EQ(value, "1");
    const auto stopped = Clock::now();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(1000), std::optional<int>(0)) << server.Output();
    EXPECT_LT(Clock::now() - stopped, Ms(1000));
    for (const fs::path& lock : locks)
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << lock << " left behind";
    std::getline(std::ifstream(timer) >> std::ws, value);
    EXPECT_EQ(value, "16");
    const std::vector<std::string> lines = server.Lines();
    const std::vector<std::string> expected = {"Server: no device yet (2 candidates tried from " +
                                               Config.ProbePath().string() + Waiting};
    EXPECT_EQ(lines, expected) << "one line, also without -v";
    EXPECT_EQ(server.ErrorOutput(), "");
}

TEST_F(WaitForDevice, APortThatCannotBeBoundStillFailsTheStart) {
    TVexUdpSocket taken;
    ASSERT_EQ(taken.Bind("0.0.0.0", ""), NoError);
    const std::string port = std::to_string(taken.LocalPort());
    Config.WriteProbe("USB:" + (Config.Root / "absent").string() + "\n");
    TServerProcess server({"-w", "-p", port}, Config);
    EXPECT_EQ(server.WaitExit(5000), std::optional<int>(1)) << "a failure that waiting cannot mend";
    EXPECT_EQ(server.Output().find(Waiting), std::string::npos) << server.Output();
    EXPECT_NE(server.ErrorOutput().find("cannot bind UDP port \"" + port + "\""), std::string::npos)
        << server.ErrorOutput();
}

TEST_F(WaitForDevice, AProbeFileThatCannotBeReadMeanwhileIsSaidOnceAndReadAgain) {
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=20,20");
    Config.WriteProbe("USB:" + (Config.Root / "absent").string() + "\n");
    TServerProcess server({"-w", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Waiting)) << server.Output();
    // A directory in its place cannot be read, as a file being rewritten may not be.
    fs::remove(Config.ProbePath());
    fs::create_directory(Config.ProbePath());
    const std::string said = "Server: Unable to open file \"" + Config.ProbePath().string() + "\"\n";
    ASSERT_TRUE(server.WaitForOutput(said)) << server.Output();
    std::this_thread::sleep_for(Ms(200)); // about ten more tries at the unreadable file
    fs::remove(Config.ProbePath());
    Config.WriteProbe("NIL:\n");
    ASSERT_TRUE(server.WaitForOutput("Server: serving device NIL:")) << server.Output();
    const std::string out = server.Output();
    EXPECT_EQ(out.find(said), out.rfind(said)) << "said once, however many tries it took\n" << out;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(3000), std::optional<int>(0));
}
