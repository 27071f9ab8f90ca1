#include "driver/VexSerialLatency.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Opened without waiting (a FIFO put where an attribute should be never blocks the open) and without
// following a last link; only a regular file counts, anything else is closed again (ENODEV).
TVexFd OpenRegular(const std::string& path, int flags) {
    TVexFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) return fd;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = ENODEV;
        return TVexFd();
    }
    return fd;
}

// A sysfs attribute holds one short line; false when it cannot be read.
bool ReadAttribute(const std::string& path, std::string& text, size_t most = 32) {
    TVexFd fd = OpenRegular(path, O_RDONLY);
    if (!fd.Valid()) return false;
    std::string buffer(most, '\0');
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
    // O_TRUNC means nothing to sysfs, but keeps a stand-in folder of plain files (tests) exact. Only
    // after the check, so nothing that is no regular file is truncated or written.
    TVexFd fd = OpenRegular(path, O_WRONLY);
    if (!fd.Valid()) return errno;
    [[maybe_unused]] const int truncated = ::ftruncate(fd.Get(), 0);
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

// The record of a timer: "VALUE PATH", the value found before the timer was set and the attribute it
// belongs to. Only a record that is a regular file of ours, with one name and written by nobody else,
// counts; anything else in its place is left alone and the value found is taken.
bool ReadRecord(const std::string& record, const std::string& timerPath, std::string& value) {
    TVexFd fd = OpenRegular(record, O_RDONLY);
    if (!fd.Valid()) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 022))
        return false;
    std::string text(4096 + 8, '\0');
    ssize_t n = -1;
    do
        n = ::read(fd.Get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    text.resize(static_cast<size_t>(n));
    if (text.back() != '\n') return false;
    text.pop_back();
    const size_t space = text.find(' ');
    int ms = 0;
    if (space == std::string::npos || text.substr(space + 1) != timerPath || !TimerValue(text.substr(0, space), ms) ||
        ms <= TVexSerialLatency::LowTimerMs)
        return false;
    value = text.substr(0, space);
    return true;
}

// Written whole under a name of its own, then renamed over the record: a reader never sees half of
// it, and a link in the record's place is replaced, not followed. 0 or an errno.
int WriteRecord(const std::string& record, const std::string& timerPath, const std::string& value) {
    const std::string next = record + "." + std::to_string(::getpid());
    ::unlink(next.c_str()); // a leftover of a process of the same number
    TVexFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Valid()) return errno;
    const std::string text = value + " " + timerPath + "\n";
    ssize_t n = -1;
    do
        n = ::write(fd.Get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    // The umask may have taken bits away, never added any: the mode is as asked or narrower.
    if (error == 0 && ::rename(next.c_str(), record.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(next.c_str());
    return error;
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

std::string TVexSerialLatency::RecordPath(const std::string& recordDir, const std::string& device) {
    const std::string name = VexSysfsTtyName(device);
    if (recordDir.empty() || name.empty()) return {};
    return recordDir + "/vexmon-latency." + name;
}

void TVexSerialLatency::Apply(int fd, const std::string& device, const std::string& sysfsRoot,
                              const std::string& recordDir) {
    // The timer first and the mode second, and back the other way round: on FTDI chips the mode alone
    // means 1 ms, so the adapter is never slower in between than it was found.
    ApplyTimer(device, sysfsRoot, recordDir);
    ApplyFlag(fd, device);
}

void TVexSerialLatency::ApplyTimer(const std::string& device, const std::string& sysfsRoot,
                                   const std::string& recordDir) {
    const std::string name = VexSysfsTtyName(device);
    if (name.empty()) return;
    const std::string path = sysfsRoot + "/class/tty/" + name + "/device/latency_timer";
    std::string found;
    int value = 0;
    // No such attribute: not an adapter with a timer, and nothing to say.
    if (!ReadAttribute(path, found) || !TimerValue(found, value)) return;
    const std::string shown = ShownName(device);
    const std::string record = RecordPath(recordDir, device);
    std::string kept;
    const bool left = !record.empty() && ReadRecord(record, path, kept);
    if (value <= LowTimerMs) {
        // Low already: someone's choice, unless a server that was killed while it held the device left
        // its record. Then the value that server found goes back at our stop.
        if (!left) return;
        FTimerPath = path;
        FOldTimer = kept;
        FRecordPath = record;
        Report("latency timer of " + shown + " found at " + found + " ms, left by a server that did not stop; " +
               kept + " ms goes back at the stop");
        return;
    }
    // A timer above 1 ms is what the adapter has now (a record beside it is older: the adapter was set
    // again or plugged in anew), so it is the value to keep.
    if (!record.empty()) {
        if (const int error = WriteRecord(record, path, found))
            Report("latency timer of " + shown + ": no record of " + found + " ms in " + recordDir + " (" +
                   std::strerror(error) + "); a server killed now would leave the timer at 1 ms");
        else
            FRecordPath = record;
    }
    if (const int error = WriteAttribute(path, std::to_string(LowTimerMs))) {
        // Typically a service without write access to sysfs; a udev rule can set the timer instead.
        Report("latency timer of " + shown + " left at " + found + " ms (" + std::strerror(error) + ")");
        if (!FRecordPath.empty()) ::unlink(FRecordPath.c_str());
        FRecordPath.clear();
        return;
    }
    FTimerPath = path;
    FOldTimer = found;
    Report("latency timer of " + shown + " set to " + std::to_string(LowTimerMs) + " ms (was " + found + ")");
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
        // The record goes only once the value is back (or could not be, the adapter gone): a kill in
        // between leaves it for the next server.
        WriteAttribute(FTimerPath, FOldTimer);
        if (!FRecordPath.empty()) ::unlink(FRecordPath.c_str());
        FTimerPath.clear();
        FOldTimer.clear();
        FRecordPath.clear();
    }
}
