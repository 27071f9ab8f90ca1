// The server against what other local users can do in the lock directory, which all of them may write:
// plant a FIFO, a directory or a device at a lock name, or start servers for the same device together.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "driver/VexSerialPort.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
constexpr const char* Model = "QM309203";
const std::string Listening = "press <ENTER> to terminate";
// Within 1 s on a quiet machine; the bound leaves room for a loaded one and for sanitizer builds.
constexpr int BoundMs = 3000;

std::string NameLock(const std::string& device) {
    return std::string(VexDefaultLockDir) + "/" + VexLockFileName(device);
}
std::string NumberLock(const std::string& device) {
    struct stat st {};
    EXPECT_EQ(::stat(device.c_str(), &st), 0) << device;
    return std::string(VexDefaultLockDir) + "/" + VexDeviceLockFileName(st.st_rdev);
}

struct TTrap {
    const char* Kind;
    std::function<bool(const std::string& path)> Plant; // false: not allowed here (a device needs privilege)
};
const TTrap Traps[] = {
    {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
    {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0; }},
    {"a character device",
     [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
};

// Files of the lock directory that hold pid: its locks, and its temporary files.
std::vector<std::string> FilesOf(pid_t pid) {
    std::vector<std::string> found;
    const std::string temp = "LTMP." + std::to_string(pid) + ".";
    for (const auto& entry : fs::directory_iterator(VexDefaultLockDir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(temp, 0) == 0) found.push_back(name);
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        pid_t owner = 0;
        if (in >> owner && owner == pid) found.push_back(name);
    }
    return found;
}

// Removes a planted trap whatever happens to the test.
struct TPlanted {
    std::string Path;
    ~TPlanted() {
        std::error_code ignored;
        if (!Path.empty()) fs::remove(Path, ignored);
    }
};

class LockTrapServer : public TSystemLockTest {};
} // namespace

// A trap at either lock name: the start refuses that device at once with the reason, opens the next
// candidate, and stops on SIGTERM within the bound, leaving the trap as it was and no file of its own.
TEST_F(LockTrapServer, TrapAtEitherNameIsRefusedAndTheNextCandidateServes) {
    TPtySim sim(Model);
    ASSERT_TRUE(sim.Ok());
    Config.WriteProbe("USB:" + sim.DevicePath + "\nNIL:\n");
    for (const std::string& at : {NameLock(sim.DevicePath), NumberLock(sim.DevicePath)}) {
        for (const TTrap& trap : Traps) {
            SCOPED_TRACE(at + ": " + trap.Kind);
            TPlanted planted;
            if (!trap.Plant(at)) {
                std::cout << "[ skipped  ] " << trap.Kind << ": " << std::strerror(errno) << "\n";
                continue;
            }
            planted.Path = at;
            const auto start = Clock::now();
            TServerProcess server({"-v", "-p"}, Config);
            const std::string refusal = "Server: could not open USB:" + sim.DevicePath + ": " + at + " is " +
                                        trap.Kind + ", not a lock file\n";
            EXPECT_TRUE(server.WaitForOutput("Server: opened device NIL:", BoundMs)) << server.Output();
            std::cout << "[ opened   ] the next candidate after "
                      << std::chrono::duration_cast<Ms>(Clock::now() - start).count() << " ms\n";
            EXPECT_NE(server.Output().find(refusal), std::string::npos) << server.Output();
            ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
            server.Signal(SIGTERM);
            EXPECT_EQ(server.WaitExit(BoundMs), std::optional<int>(0));
            EXPECT_TRUE(FilesOf(server.Pid).empty());
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            EXPECT_FALSE(S_ISREG(st.st_mode));
        }
    }
}

// A trap planted while the server looks for its lost device again: each retry refuses it, and SIGTERM
// still ends the server within the bound, leaving no file of its own.
TEST_F(LockTrapServer, TrapPlantedDuringRecoveryDoesNotHoldTheStop) {
    auto first = std::make_unique<TPtySim>(Model);
    ASSERT_TRUE(first->Ok());
    // The probe file names the device by a link, which the test then points at a second pty.
    const fs::path link = Config.Root / "scope";
    fs::create_symlink(first->DevicePath, link);
    Config.WriteProbe("USB:" + link.string() + "\n");
    TServerProcess server({"-v", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    const std::string port = server.BoundPort();

    TPtySim second(Model);
    ASSERT_TRUE(second.Ok());
    TPlanted planted;
    ASSERT_EQ(::mkfifo(NameLock(second.DevicePath).c_str(), 0666), 0);
    planted.Path = NameLock(second.DevicePath);
    fs::remove(link);
    fs::create_symlink(second.DevicePath, link);
    first.reset(); // the device goes away: the server looks for it again, and finds the trap
    ASSERT_TRUE(server.WaitForOutput("looking for the device again")) << server.Output();
    // Past the first retry (1 s after the loss), so the trap has been met at least once.
    std::this_thread::sleep_for(Ms(1500));
    ASSERT_TRUE(server.Running());
    EXPECT_EQ(server.Output().find("serving device"), std::string::npos) << server.Output();
    const auto start = Clock::now();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(BoundMs), std::optional<int>(0)) << "still running after the signal";
    std::cout << "[ stopped  ] in " << std::chrono::duration_cast<Ms>(Clock::now() - start).count()
              << " ms\n";
    EXPECT_TRUE(FilesOf(server.Pid).empty());
}

// Three servers for one device started at once, 20 times: one serves, and every other names it.
TEST_F(LockTrapServer, EveryLoserNamesTheWinner) {
    TPtySim sim(Model);
    ASSERT_TRUE(sim.Ok());
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    const std::string refusal = "Server: could not open USB:" + sim.DevicePath + ": locked by ";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<TServerProcess>> servers;
        for (int i = 0; i < 3; ++i)
            servers.push_back(
                std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p"}, Config));
        TServerProcess* winner = nullptr;
        std::vector<TServerProcess*> losers;
        for (auto& s : servers) {
            ASSERT_TRUE(s->WaitUntil([](const std::string& out) {
                return out.find(Listening) != std::string::npos ||
                       out.find("NO DEVICE AVAILABLE") != std::string::npos;
            })) << s->Output();
            if (s->Output().find(Listening) != std::string::npos) {
                EXPECT_EQ(winner, nullptr) << "two servers opened the device";
                winner = s.get();
            } else {
                losers.push_back(s.get());
            }
        }
        ASSERT_NE(winner, nullptr);
        ASSERT_EQ(losers.size(), 2u);
        for (TServerProcess* loser : losers) {
            EXPECT_EQ(loser->WaitExit(), std::optional<int>(1));
            const std::string out = loser->Output();
            const size_t at = out.find(refusal);
            ASSERT_NE(at, std::string::npos) << out;
            const size_t from = at + refusal.size();
            EXPECT_EQ(out.substr(from, out.find('\n', from) - from),
                      "process " + std::to_string(winner->Pid));
        }
        winner->Signal(SIGTERM);
        EXPECT_EQ(winner->WaitExit(), std::optional<int>(0));
    }
}
