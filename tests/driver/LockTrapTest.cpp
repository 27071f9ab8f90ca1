// What another local user can leave at a lock's name in a lock directory that everyone may write: a
// FIFO, a directory, a socket, a device, a link. None of it is a lock, none of it may hold the open, and
// the refusal says what was found.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <poll.h>
#include <set>
#include <sstream>

#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

struct TTrap {
    const char* Kind; // as the refusal names it
    // Plants the trap at path; false when this machine does not allow it (a device needs privilege).
    std::function<bool(const std::string& path, TVexFd& keep)> Plant;
};

const TTrap Traps[] = {
    {"a FIFO", [](const std::string& p, TVexFd&) { return ::mkfifo(p.c_str(), 0666) == 0; }},
    {"a directory", [](const std::string& p, TVexFd&) { return ::mkdir(p.c_str(), 0777) == 0; }},
    {"a character device",
     [](const std::string& p, TVexFd&) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
    {"a socket",
     [](const std::string& p, TVexFd& keep) {
         keep.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (!keep.Valid() || p.size() >= sizeof addr.sun_path) return false;
         std::strcpy(addr.sun_path, p.c_str());
         return ::bind(keep.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(keep.Get(), 1) == 0;
     }},
    {"a symbolic link", [](const std::string& p, TVexFd&) { return ::symlink("/dev/null", p.c_str()) == 0; }},
};

// A port on a fresh pty with a lock directory of its own.
struct LockTrap : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(Scratch.Path().empty());
        ASSERT_TRUE(Pty.Ok());
        fs::create_directories(LockDir);
        struct stat st {};
        ASSERT_EQ(::stat(Pty.DevicePath.c_str(), &st), 0);
        NameLock = LockDir + "/" + VexLockFileName(Pty.DevicePath);
        NumberLock = LockDir + "/" + VexDeviceLockFileName(st.st_rdev);
    }

    TScratchDir Scratch;
    std::string LockDir = Scratch.Path() + "/lock";
    TPty Pty;
    std::string NameLock, NumberLock;
};
} // namespace

// At either name, every kind of trap refuses the device at once, with the path and what it is, and
// leaves nothing of ours behind; the trap itself stays as it was. Once it is gone the device opens.
TEST_F(LockTrap, AnythingButARegularFileRefusesTheDeviceAtOnce) {
    for (const std::string* at : {&NameLock, &NumberLock}) {
        for (const TTrap& trap : Traps) {
            SCOPED_TRACE(*at + ": " + trap.Kind);
            TVexFd keep;
            if (!trap.Plant(*at, keep)) {
                std::cout << "[ skipped  ] " << trap.Kind << ": " << std::strerror(errno) << "\n";
                continue;
            }
            struct stat planted {};
            ASSERT_EQ(::lstat(at->c_str(), &planted), 0);
            TVexSerialPort port(LockDir);
            auto opened = std::async(std::launch::async, [&] { return port.Connect(Pty.DevicePath); });
            if (opened.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
                ADD_FAILURE() << "the open still waits after 1 s";
                // A writer lets a blocked open of the FIFO go, so the test itself ends.
                TVexFd writer(::open(at->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            }
            EXPECT_EQ(opened.get(), seNotALock);
            EXPECT_EQ(port.Failure(), *at + " is " + trap.Kind + ", not a lock file");
            EXPECT_FALSE(port.IsOpen());
            struct stat after {};
            ASSERT_EQ(::lstat(at->c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(after.st_mode, planted.st_mode);
            EXPECT_EQ(Entries(LockDir), std::set<std::string>{fs::path(*at).filename().string()});
            fs::remove(*at);
            keep.Reset();
            EXPECT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
            port.Close();
            EXPECT_TRUE(Entries(LockDir).empty());
        }
    }
}

// A lock of ours carries the PID from the moment it has its name: competitors started together never
// find it empty, so every loser learns the winner. Children of this process compete, released together.
TEST_F(LockTrap, CompetitorsAlwaysFindTheWinnersPid) {
    constexpr int Rounds = 50;
    constexpr int Competitors = 3;
    for (int round = 0; round < Rounds; ++round) {
        int go[2], report[2], done[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        pid_t children[Competitors];
        for (pid_t& child : children) {
            child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                ::close(done[1]);
                char start;
                if (::read(go[0], &start, 1) != 0) ::_exit(3);
                TVexLockFile lock;
                const std::error_code error = lock.Acquire(LockDir, Pty.DevicePath);
                // One line for the parent: 0 (won) or the holder named.
                const std::string line = std::to_string(::getpid()) + " " +
                                         (!error             ? std::string("won")
                                          : error == seOwned ? std::to_string(lock.Holder())
                                                             : "error") +
                                         "\n";
                if (::write(report[1], line.data(), line.size()) < 0) ::_exit(4);
                char end;
                if (::read(done[0], &end, 1) < 0) ::_exit(5); // holds the lock until the parent has read
                ::_exit(0);
            }
        }
        ::close(report[1]);
        ::close(go[0]);
        ::close(go[1]); // the start: every child's read ends at once
        std::string lines;
        char buffer[256];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::count(lines.begin(), lines.end(), '\n') < Competitors &&
               std::chrono::steady_clock::now() < end) {
            pollfd pfd{report[0], POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            if (n <= 0) break;
            lines.append(buffer, static_cast<size_t>(n));
        }
        ::close(report[0]);
        ::close(done[0]);
        ::close(done[1]);
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        std::istringstream in(lines);
        std::string winner;
        std::vector<std::string> named;
        std::string pid, result;
        while (in >> pid >> result) {
            if (result == "won") {
                EXPECT_TRUE(winner.empty()) << "two winners: " << lines;
                winner = pid;
            } else {
                named.push_back(result);
            }
        }
        ASSERT_FALSE(winner.empty()) << "round " << round << ": " << lines;
        ASSERT_EQ(named.size(), static_cast<size_t>(Competitors - 1)) << lines;
        for (const std::string& holder : named)
            EXPECT_EQ(holder, winner) << "round " << round << ": " << lines;
        // The winner's lock went with its process and is stale now: the next round replaces it.
        EXPECT_NE(ReadFile(NameLock).find(winner), std::string::npos);
        fs::remove(NameLock);
        EXPECT_TRUE(Entries(LockDir).empty()) << "round " << round;
    }
}
