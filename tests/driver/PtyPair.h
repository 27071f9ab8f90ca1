#pragma once
#include "tests/VexTestWait.h"
// Test helpers for the serial transport: a pseudo-terminal pair, a scratch directory, and the
// simulated-instrument program on a pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/VexSerialPort.h"
#include "discovery/VexTypes.h"

namespace vextest {

// A directory of its own under the system's temporary directory, removed with everything in it.
class TScratchDir {
public:
    TScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexserial-XXXXXX").string();
        if (::mkdtemp(pattern.data())) FPath = pattern;
    }
    ~TScratchDir() {
        std::error_code ignored;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ignored);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// The names in dir (a lock directory, say), in no particular order; none when it cannot be read.
inline std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

// The controlling side of a pseudo-terminal; DevicePath is the side a port opens. The device side is
// put in raw mode at once so the line discipline neither echoes nor translates.
class TPty {
public:
    TPty() {
        Master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!Master.Valid() || ::grantpt(Master.Get()) != 0 || ::unlockpt(Master.Get()) != 0) return;
        if (const char* name = ::ptsname(Master.Get())) DevicePath = name;
        TVexFd device(::open(DevicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios tio{};
        if (device.Valid() && ::tcgetattr(device.Get(), &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(device.Get(), TCSANOW, &tio);
        }
    }
    bool Ok() const { return Master.Valid() && !DevicePath.empty(); }

    void Send(const TVexBytes& bytes) const {
        ASSERT_EQ(::write(Master.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything that arrives until count bytes are there or timeoutMs pass.
    TVexBytes Receive(size_t count, int timeoutMs = 2000) const {
        TVexBytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd pfd{Master.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) continue;
            char buffer[4096];
            const ssize_t n = ::read(Master.Get(), buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    TVexFd Master;
    std::string DevicePath;
};

// Waits up to timeoutMs for done(); true when it came.
template <class TDone> bool WaitUntil(TDone done, int timeoutMs = 3000) {
    return VexWaitUntil(done, std::chrono::milliseconds(timeoutMs));
}

// vexmon-ptysim MODEL as a child process: DevicePath is where it answers. Stopped by its PID.
class TPtySim {
public:
    // option, when given, goes before the model (--pace).
    explicit TPtySim(const std::string& model, const std::string& option = "") {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        const std::string program = std::string(VEX_BIN_DIR) + "/vexmon-ptysim";
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (option.empty())
                ::execl(program.c_str(), program.c_str(), model.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(program.c_str(), program.c_str(), option.c_str(), model.c_str(),
                        static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        FOut.Reset(out[0]);
        FIn.Reset(in[1]);
        // The first line is the device path.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd pfd{FOut.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            char c;
            if (::read(FOut.Get(), &c, 1) != 1) break;
            if (c == '\n') {
                DevicePath = FLine;
                break;
            }
            FLine += c;
        }
    }
    ~TPtySim() { Stop(SIGKILL); }
    TPtySim(const TPtySim&) = delete;
    TPtySim& operator=(const TPtySim&) = delete;

    bool Ok() const { return FPid > 0 && !DevicePath.empty(); }
    // Sends sig and reaps the child; its exit status, or -1 when it did not end within the bound.
    int Stop(int sig = SIGTERM) {
        if (FPid <= 0) return FStatus;
        ::kill(FPid, sig);
        const pid_t pid = FPid;
        int status = 0;
        const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        FPid = -1;
        FStatus = ended ? status : -1;
        return FStatus;
    }
    // Closes the child's standard input: it should end by itself.
    int CloseInput() {
        FIn.Reset();
        const pid_t pid = FPid;
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000)) return Stop(SIGKILL);
        FPid = -1;
        FStatus = status;
        return status;
    }
    pid_t Pid() const { return FPid; }

    std::string DevicePath;

private:
    pid_t FPid = -1;
    int FStatus = -1;
    TVexFd FOut;
    TVexFd FIn;
    std::string FLine;
};

} // namespace vextest
