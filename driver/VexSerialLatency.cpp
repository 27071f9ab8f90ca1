#include "driver/VexSerialLatency.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/VexFd.h"
#include "base/VexText.h"

int VexSystemSerialInfo(int fd, unsigned long request, serial_struct* info) {
    return ::ioctl(fd, request, info) == 0 ? 0 : errno;
}

std::atomic<TVexSerialInfoCall> VexSerialInfo{VexSystemSerialInfo};

std::atomic<bool> TVexSerialLatency::Enabled{true};

namespace {
std::mutex ReportLock;
std::function<void(const std::string&)>& ReportFn() {
    static std::function<void(const std::string&)> report;
    return report;
}

void Report(const std::string& text) {
    std::function<void(const std::string&)> report;
    {
        const std::lock_guard guard(ReportLock);
        report = ReportFn();
    }
    if (report) report(text);
}

// The device as the operator knows it: "ttyUSB0", "pts/3".
std::string ShownName(const std::string& device) {
    return device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
}

// A sysfs attribute holds one short line; false when it cannot be read.
bool ReadAttribute(const std::string& path, std::string& text) {
    TVexFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return false;
    std::array<char, 32> buffer{};
    ssize_t n = -1;
    do
        n = ::read(fd.Get(), buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    text.assign(buffer.data(), static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return true;
}

int WriteAttribute(const std::string& path, const std::string& text) {
    // O_TRUNC means nothing to sysfs, but keeps a stand-in folder of plain files (tests) exact.
    TVexFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return errno;
    ssize_t n = -1;
    do
        n = ::write(fd.Get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

// A timer value as the kernel writes it: a decimal count of milliseconds.
bool TimerValue(const std::string& text, int& value) {
    uint32_t ms = 0;
    if (text.size() > 3 || !VexParseDecimal(text, 999, ms)) return false;
    value = static_cast<int>(ms);
    return true;
}
} // namespace

std::string VexSysfsTtyName(const std::string& canonical) {
    if (canonical.rfind("/dev/", 0) != 0 || canonical.size() == 5) return {};
    std::string name = canonical.substr(5);
    for (char& c : name)
        if (c == '/') c = '!';
    return name;
}

std::string VexSysfsRoot() {
    const char* root = std::getenv("VEXMON_SYSFS");
    return root && *root ? root : "/sys";
}

void TVexSerialLatency::SetReport(std::function<void(const std::string&)> report) {
    const std::lock_guard guard(ReportLock);
    ReportFn() = std::move(report);
}

void TVexSerialLatency::Apply(int fd, const std::string& device, const std::string& sysfsRoot) {
    // The timer first and the mode second, and back the other way round: on FTDI chips the mode alone
    // means 1 ms, so the adapter is never slower in between than it was found.
    ApplyTimer(device, sysfsRoot);
    ApplyFlag(fd, device);
}

void TVexSerialLatency::ApplyTimer(const std::string& device, const std::string& sysfsRoot) {
    const std::string name = VexSysfsTtyName(device);
    if (name.empty()) return;
    const std::string path = sysfsRoot + "/class/tty/" + name + "/device/latency_timer";
    std::string old;
    int value = 0;
    // No such attribute: not an adapter with a timer, and nothing to say.
    if (!ReadAttribute(path, old) || !TimerValue(old, value) || value <= LowTimerMs) return;
    const std::string shown = ShownName(device);
    if (const int error = WriteAttribute(path, std::to_string(LowTimerMs))) {
        // Typically a service without write access to sysfs; a udev rule can set the timer instead.
        Report("latency timer of " + shown + " left at " + old + " ms (" + std::strerror(error) + ")");
        return;
    }
    FTimerPath = path;
    FOldTimer = old;
    Report("latency timer of " + shown + " set to " + std::to_string(LowTimerMs) + " ms (was " + old + ")");
}

void TVexSerialLatency::ApplyFlag(int fd, const std::string& device) {
    const TVexSerialInfoCall call = VexSerialInfo.load();
    serial_struct info{};
    // ENOTTY, EINVAL: the driver has no serial info (a pty); nothing to change.
    if (call(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY)) return;
    info.flags |= ASYNC_LOW_LATENCY;
    const std::string shown = ShownName(device);
    if (const int error = call(fd, TIOCSSERIAL, &info)) {
        Report("low-latency mode of " + shown + " not switched on (" + std::strerror(error) + ")");
        return;
    }
    FFlagSet = true;
    // Some drivers take the request and keep their flags: then nothing was changed, and nothing is said.
    serial_struct now{};
    if (call(fd, TIOCGSERIAL, &now) == 0 && !(now.flags & ASYNC_LOW_LATENCY)) return;
    Report("low-latency mode of " + shown + " switched on");
}

void TVexSerialLatency::Restore(int fd) {
    if (FFlagSet) {
        FFlagSet = false;
        const TVexSerialInfoCall call = VexSerialInfo.load();
        serial_struct info{};
        if (call(fd, TIOCGSERIAL, &info) == 0) {
            // Only the flag that was ours: whatever else changed meanwhile stays.
            info.flags &= ~ASYNC_LOW_LATENCY;
            call(fd, TIOCSSERIAL, &info);
        }
    }
    if (!FTimerPath.empty()) {
        WriteAttribute(FTimerPath, FOldTimer);
        FTimerPath.clear();
        FOldTimer.clear();
    }
}
