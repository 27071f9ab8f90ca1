// The server puts a serial adapter's latency timer at 1 ms while it holds the device and puts it back on
// every path that gives the device up. The adapter is a pty; a sysfs folder of the test's own
// (VEXMON_SYSFS) gives it the timer a USB adapter would have.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "driver/VexSerialLatency.h"
#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
// The tests wait for this text before they look at the timer or the output, since by then a
// candidate of the probe file has been opened.
const std::string Listening = "Server: listening for connections";

class AdapterLatency : public ::testing::Test {
protected:
    void SetUp() override {
        // Root passes without the access check. GTEST_SKIP in SetUp also keeps the test body from
        // running, so no server is started where it could not take its lock.
        if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
            GTEST_SKIP() << "the system lock directory is not writable here";
        Config.Environment.push_back("VEXMON_SYSFS=" + Sysfs().string());
    }
    fs::path Sysfs() const { return Config.Root / "sys"; }
    // The timer file of a pty as the server will look for it, holding 16 (the FTDI default).
    fs::path AddTimer(const std::string& device) {
        // The folder is named after the canonical device. The server may be given a link instead,
        // as in the second test, and both sides must still arrive at the same folder.
        std::string canonical;
        EXPECT_EQ(VexCanonicalDevice(device, canonical), NoError);
        const fs::path folder = Sysfs() / "class/tty" / VexSysfsTtyName(canonical) / "device";
        fs::create_directories(folder);
        // The temporary stream is closed at the end of this statement, so the 16 is in the file
        // before a server can look for it.
        std::ofstream(folder / "latency_timer") << "16\n";
        return folder / "latency_timer";
    }
    // Gives the first line without its line break. A missing file reads as an empty string, which
    // matches neither "1" nor "16" and so fails the comparison.
    static std::string Read(const fs::path& timer) {
        std::ifstream in(timer);
        std::string text;
        std::getline(in, text);
        return text;
    }
    // The server reports the name without "/dev/": substr(5) turns "/dev/pts/7" into "pts/7".
    static std::string SetLine(const std::string& device) {
        return "Server: latency timer of " + device.substr(5) + " set to 1 ms (was 16)";
    }

    TTempConfig Config;
};

// A stable name for a pty that comes and goes, as /dev/serial/by-id gives one.
void PointAt(const fs::path& link, const std::string& target) {
    // The new link is made under a second name and renamed over the old one, so a server that is
    // retrying finds either no usable name or the finished link. A leftover ".new" is removed
    // first because create_symlink fails on an existing name.
    const fs::path next = link.string() + ".new";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
}
} // namespace

TEST_F(AdapterLatency, SetWhileServingAndPutBackOnEveryStop) {
    // Signal number 0 marks the stop through the keyboard prompt; the others are sent to the
    // process.
    const std::pair<const char*, int> stops[] = {{"y", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& [name, sig] : stops) {
        SCOPED_TRACE(name);
        TPtySim sim("QM309203");
        ASSERT_TRUE(sim.Ok());
        const fs::path timer = AddTimer(sim.DevicePath);
        Config.WriteProbe("USB:" + sim.DevicePath + "\n");
        TServerProcess server({"-v", "-p"}, Config);
        ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
        EXPECT_NE(server.Output().find(SetLine(sim.DevicePath) + "\n"), std::string::npos) << server.Output();
        EXPECT_EQ(Read(timer), "1");
        if (sig == 0) {
            // An empty line brings up the question, and only then is the answer typed.
            server.Input("\n");
            ASSERT_TRUE(server.WaitForOutput("Terminate the server? [y/n]"));
            server.Input("y\n");
        } else {
            server.Signal(sig);
        }
        // The exit is awaited before the timer is read, because the server may still be putting it
        // back until then.
        EXPECT_EQ(server.WaitExit(5000), std::optional<int>(0)) << server.Output();
        EXPECT_EQ(Read(timer), "16");
    }
}

TEST_F(AdapterLatency, PutBackWhenTheDeviceGoesAwayAndSetForTheOneThatComes) {
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=100,200");
    auto first = std::make_unique<TPtySim>("QM309203");
    ASSERT_TRUE(first->Ok());
    const fs::path firstTimer = AddTimer(first->DevicePath);
    const fs::path byId = Config.Root / "usb-Vexmon_scope";
    PointAt(byId, first->DevicePath);
    Config.WriteProbe("USB:" + byId.string() + "\n");
    TServerProcess server({"-v", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    EXPECT_EQ(Read(firstTimer), "1");

    // Gone from its name first: the number it leaves free may go to another test's pty meanwhile.
    fs::remove(byId);
    first->Stop(SIGKILL);
    ASSERT_TRUE(server.WaitForOutput("Server: device link broken")) << server.Output();
    // The port is closed before the link reports.
    EXPECT_EQ(Read(firstTimer), "16");

    TPtySim second("QM309203");
    ASSERT_TRUE(second.Ok());
    // The check of the first timer has to come before this line: the second pty may get the number
    // the first one had, and AddTimer would then write 16 into that same file.
    const fs::path secondTimer = AddTimer(second.DevicePath);
    PointAt(byId, second.DevicePath);
    ASSERT_TRUE(server.WaitForOutput(") again")) << server.Output();
    EXPECT_EQ(Read(secondTimer), "1");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(5000), std::optional<int>(0));
    EXPECT_EQ(Read(secondTimer), "16");
}

TEST_F(AdapterLatency, PutBackBeforeTheNextCandidateIsTried) {
    struct TCase {
        const char* Name;
        const char* Suffix; // after the device path
        const char* Why;
    };
    // Both candidates get as far as the changed timer and fail afterwards: one on its settings,
    // the other because the silent pty gives no reply.
    const TCase cases[] = {
        {"settings refused after the change", ":0", "settings refused"},
        {"no answer", "", "no answer"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPty silent; // nobody answers on it
        ASSERT_TRUE(silent.Ok());
        const fs::path timer = AddTimer(silent.DevicePath);
        const std::string candidate = "TTY:" + silent.DevicePath + c.Suffix;
        // NIL: as the second candidate lets the server reach its listening state although the
        // first one fails.
        Config.WriteProbe(candidate + "\nNIL:\n");
        TServerProcess server({"-v", "-p"}, Config);
        ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
        const std::string out = server.Output();
        EXPECT_NE(out.find(SetLine(silent.DevicePath)), std::string::npos) << out;
        EXPECT_NE(out.find("Server: could not open " + candidate + ": "), std::string::npos) << out;
        EXPECT_NE(out.find(c.Why), std::string::npos) << out;
        EXPECT_NE(out.find("Server: opened device NIL:"), std::string::npos) << out;
        // Read while the server still runs, so the 16 comes from giving up the candidate and not
        // from the stop below.
        EXPECT_EQ(Read(timer), "16") << "while the next candidate serves";
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(5000), std::optional<int>(0));
    }
}

TEST_F(AdapterLatency, KeepLatencyLeavesTheAdapterAlone) {
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    // The timer file exists here too, so an unchanged 16 is due to the option and not to a missing
    // file.
    const fs::path timer = AddTimer(sim.DevicePath);
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    TServerProcess server({"-v", "-p", "--keep-latency"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    EXPECT_EQ(Read(timer), "16");
    EXPECT_EQ(server.Output().find("latency timer"), std::string::npos) << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(5000), std::optional<int>(0));
    EXPECT_EQ(Read(timer), "16");
}

// A server killed while it holds the device cannot put the timer back; the value it found is kept
// beside the lock files, and the next server that takes the device puts it back at its stop.
TEST_F(AdapterLatency, TheNextServerPutsBackWhatAKilledOneFound) {
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    const fs::path timer = AddTimer(sim.DevicePath);
    std::string canonical;
    ASSERT_EQ(VexCanonicalDevice(sim.DevicePath, canonical), NoError);
    const std::string record = TVexSerialLatency::RecordPath(VexDefaultLockDir, canonical);
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    {
        TServerProcess killed({"-v", "-p"}, Config);
        ASSERT_TRUE(killed.WaitForOutput(Listening)) << killed.Output();
        EXPECT_EQ(Read(timer), "1");
        killed.Signal(SIGKILL);
        EXPECT_EQ(killed.WaitExit(5000), std::optional<int>(128 + SIGKILL));
    }
    EXPECT_EQ(Read(timer), "1");
    EXPECT_TRUE(fs::exists(record));
    TServerProcess next({"-v", "-p"}, Config);
    ASSERT_TRUE(next.WaitForOutput(Listening)) << next.Output();
    EXPECT_NE(next.Output().find("Server: latency timer of " + canonical.substr(5) +
                                 " found at 1 ms, left by a server that did not stop; 16 ms goes back at the stop"),
              std::string::npos)
        << next.Output();
    next.Signal(SIGTERM);
    EXPECT_EQ(next.WaitExit(5000), std::optional<int>(0)) << next.Output();
    EXPECT_EQ(Read(timer), "16");
    EXPECT_FALSE(fs::exists(record));
}

// A FIFO where the timer should be (VEXMON_SYSFS reaches it) is left alone: the server serves, and stops
// at SIGTERM.
TEST_F(AdapterLatency, AFifoForATimerHoldsNothing) {
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    const fs::path timer = AddTimer(sim.DevicePath);
    fs::remove(timer);
    ASSERT_EQ(::mkfifo(timer.c_str(), 0644), 0);
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    TServerProcess server({"-v", "-p"}, Config);
    const bool listening = server.WaitForOutput(Listening);
    if (!listening) {
        // Let a blocked open go, so the server can end.
        const int reader = ::open(timer.c_str(), O_RDONLY | O_NONBLOCK);
        const int writer = ::open(timer.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }
    EXPECT_TRUE(listening) << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(5000), std::optional<int>(0)) << server.Output();
    EXPECT_EQ(server.Output().find("latency timer"), std::string::npos) << server.Output();
}
