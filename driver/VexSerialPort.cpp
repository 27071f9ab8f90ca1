#include "driver/VexSerialPort.h"

#include "driver/VexSys.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

#include "base/VexText.h"

const char* const VexDefaultLockDir = "/var/lock";

std::string VexLockFileName(const std::string& device) {
    std::string rest = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    // With no "/" left the name cannot climb out of the directory, and behind the "LCK.." prefix neither
    // "." nor ".." can be the whole name.
    for (char& c : rest)
        if (c == '/' || c == '\0') c = '_';
    return "LCK.." + rest;
}

std::string VexDeviceLockFileName(dev_t device) {
    std::array<char, 48> name{};
    std::snprintf(name.data(), name.size(), "LCK.%03u.%03u", ::major(device), ::minor(device));
    return name.data();
}

std::error_code VexCanonicalDevice(const std::string& path, std::string& canonical) {
    canonical.clear();
    if (path.empty()) return VexSystemError(ENOENT);
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved) return VexLastSystemError();
    canonical = resolved.get();
    return {};
}

std::string VexFileKindText(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

std::string VexSerialDevicePath(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return {};
    const bool com = name.size() > 3 && name.size() <= 12 && std::toupper(name[0]) == 'C' &&
                     std::toupper(name[1]) == 'O' && std::toupper(name[2]) == 'M';
    if (!com) return name;
    // At most nine digits, so any run of them is a number.
    uint32_t n = 0;
    if (!VexParseDecimal(std::string_view(name).substr(3), 999999999, n)) return name;
    if (n == 0) return {};
    return "/dev/ttyS" + std::to_string(n - 1);
}

namespace {
// Age below which a lock without a readable PID is taken as being written right now.
constexpr auto FreshLockAge = std::chrono::seconds(2);

std::error_code MakeDirectories(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (VexSys().Mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return VexLastSystemError();
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return VexLastSystemError();
    return S_ISDIR(st.st_mode) ? std::error_code() : VexSystemError(ENOTDIR);
}

enum TLockOwner { loGone, loLive, loStale, loTrap, loError };

struct TLockState {
    TLockOwner Owner = loError;
    std::error_code Error;
    std::string Content;
    mode_t Mode = 0; // of a trap: what was found instead of a lock file
};

// PID of the lock text: blanks, decimal digits, an optional line end; 0 when it is anything else.
pid_t ParsePid(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    int64_t pid = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 10; ++i, ++digits)
        pid = pid * 10 + (text[i] - '0');
    while (i < text.size() && (text[i] == '\n' || text[i] == ' '))
        ++i;
    if (digits == 0 || i != text.size() || pid <= 0 || pid > INT32_MAX) return 0;
    return static_cast<pid_t>(pid);
}

TLockState Trap(mode_t mode) {
    TLockState state;
    state.Owner = loTrap;
    state.Mode = mode;
    return state;
}

// The lock directory is writable by every local user: anything may sit at a lock's name. Only a
// regular file is a lock. Nothing else is opened in a way that could wait (a FIFO would block the open
// for good) or follow a link.
TLockState ReadLock(const std::string& path) {
    TLockState state;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        state.Error = VexLastSystemError();
        state.Owner = errno == ENOENT ? loGone : loError;
        return state;
    }
    if (!S_ISREG(named.st_mode)) return Trap(named.st_mode);
    // Non-blocking, in case the name was swapped for a FIFO or a device since the look.
    TVexFd fd(VexSys().Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!fd.Valid()) {
        state.Error = VexLastSystemError();
        if (errno == ELOOP) return Trap(S_IFLNK);
        state.Owner = errno == ENOENT ? loGone : loError;
        return state;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        state.Error = VexLastSystemError();
        return state;
    }
    if (!S_ISREG(st.st_mode)) return Trap(st.st_mode);
    std::array<char, 64> buffer{};
    ssize_t n = -1;
    do
        n = VexSys().Read(fd.Get(), buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        state.Error = VexLastSystemError();
        return state;
    }
    state.Content.assign(buffer.data(), static_cast<size_t>(n));
    const pid_t pid = ParsePid(state.Content);
    if (pid == 0) {
        // Our locks get their name only once they hold the PID, but other programs create the file and
        // then write it: theirs is briefly empty.
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        state.Owner = std::chrono::system_clock::now() - modified < FreshLockAge ? loLive : loStale;
        return state;
    }
    // EPERM: the process exists but belongs to someone else.
    state.Owner = (::kill(pid, 0) == 0 || errno == EPERM) ? loLive : loStale;
    return state;
}

// The process holding an flock on the file of st, from the system's table of locks; 0 when not found.
pid_t FlockHolder(const struct stat& st) {
    std::ifstream table("/proc/locks");
    std::array<char, 32> wanted{};
    std::snprintf(wanted.data(), wanted.size(), "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string number, type, mode, access, file;
    long long pid = 0;
    std::string line;
    // "1: FLOCK  ADVISORY  WRITE 4711 00:19:3 0 EOF"; waiters are marked "->" and hold nothing.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        if (!(fields >> number >> type) || type != "FLOCK") continue;
        if (fields >> mode >> access >> pid >> file && file == wanted.data() && pid > 0)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

std::string LockText() {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(::getpid()));
    return text.data();
}

// Removes a file of ours when the scope ends.
class TRemovedFile {
public:
    explicit TRemovedFile(const std::string& path) : FPath(path) {}
    ~TRemovedFile() { VexSys().Unlink(FPath.c_str()); }
    TRemovedFile(const TRemovedFile&) = delete;
    TRemovedFile& operator=(const TRemovedFile&) = delete;

private:
    const std::string& FPath;
};

// All of text, through short writes and interrupted ones. A lock that holds only part of its PID would
// name another process.
std::error_code WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = VexSys().Write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return VexSystemError(n < 0 ? errno : EIO); // a regular file that takes nothing is full
    }
    return {};
}

// Names of the temporary files of this process; a counter keeps two threads' apart.
std::atomic<uint32_t> TempCounter{0};

// Gives path a lock file that holds text from its first moment: the text goes into a temporary file of
// the same directory, which is then linked to the name. A competitor that finds the name therefore
// always finds the PID in it. No error, EEXIST when the name is taken, or another of the system's.
std::error_code CreateLock(const std::string& lockDir, const std::string& path, const std::string& text) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temp =
            lockDir + "/LTMP." + std::to_string(::getpid()) + "." + std::to_string(TempCounter.fetch_add(1));
        TVexFd fd(VexSys().Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid()) {
            if (errno == EEXIST) continue; // left by a killed process of the same PID, or planted
            return VexLastSystemError();
        }
        const TRemovedFile removed(temp);
        if (const std::error_code error = WriteAll(fd.Get(), text)) return error;
        // link never replaces an existing name, so taking the lock stays one atomic step.
        return VexSys().Link(temp.c_str(), path.c_str()) == 0 ? std::error_code() : VexLastSystemError();
    }
    return VexSystemError(EEXIST);
}
} // namespace

std::error_code TVexLockFile::AcquireName(const std::string& lockDir, const std::string& fileName) {
    Release();
    FHolder = 0;
    FTrapPath.clear();
    FTrapKind.clear();
    // One plain name inside the directory, never the directory itself or its parent.
    if (lockDir.empty() || fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find('/') != std::string::npos)
        return VexSystemError(EINVAL);
    if (const std::error_code error = MakeDirectories(lockDir)) return error;
    const std::string path = lockDir + "/" + fileName;
    const std::string text = LockText();
    // Each pass either takes the lock, finds a live owner, or removes a lock that went stale; a few
    // passes cover a competitor that takes the name between our steps.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::error_code created = CreateLock(lockDir, path, text);
        if (!created) {
            FPath = path;
            return {};
        }
        if (created != std::errc::file_exists) return created;
        const TLockState state = ReadLock(path);
        switch (state.Owner) {
        case loLive:
            FHolder = ParsePid(state.Content);
            return seOwned;
        case loTrap:
            FTrapPath = path;
            FTrapKind = VexFileKindText(state.Mode);
            return seNotALock;
        case loError:
            return state.Error;
        case loGone:
            continue;
        case loStale:
            // Only remove what we judged stale: a competitor may have replaced it meanwhile.
            if (ReadLock(path).Content == state.Content) VexSys().Unlink(path.c_str());
            continue;
        }
    }
    return seOwned;
}

void TVexLockFile::Release() {
    if (FPath.empty()) return;
    // Someone who judged our lock stale (a PID reused, say) may own the name now: leave theirs alone.
    const TLockState state = ReadLock(FPath);
    if (state.Owner != loGone && ParsePid(state.Content) == ::getpid()) VexSys().Unlink(FPath.c_str());
    FPath.clear();
}

namespace {
struct TBaudRow {
    uint32_t Rate;
    speed_t Code;
};
// The rates with a constant of their own; others go through termios2.
constexpr TBaudRow BaudTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool StandardSpeed(uint32_t rate, speed_t& code) {
    for (const auto& row : BaudTable)
        if (row.Rate == rate) {
            code = row.Code;
            return true;
        }
    return false;
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A poll ended by a wake is this layer's seWoken; other errors are the system's.
std::error_code Woken(std::error_code polled) {
    return polled == std::errc::operation_canceled ? std::error_code(seWoken) : polled;
}

void SetModemLines(int fd, bool on) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    VexSys().Ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}
} // namespace

TVexSerialPort::TVexSerialPort(std::string lockDir) : FLockDir(std::move(lockDir)) {}

TVexSerialPort::~TVexSerialPort() {
    Close();
}

bool TVexSerialPort::IsOpen() const {
    return Usable();
}

std::string TVexSerialPort::Device() const {
    return FDevice;
}

std::error_code TVexSerialPort::Connect(const std::string& name) {
    Close();
    FHolder = 0;
    FFailureContext.clear();
    std::string device;
    if (const std::error_code error = VexCanonicalDevice(VexSerialDevicePath(name), device))
        return Done(error);
    struct stat named {};
    if (::stat(device.c_str(), &named) != 0) return Done(VexLastSystemError());
    if (!S_ISCHR(named.st_mode)) return Done(VexSystemError(ENOTTY));
    // The locks come first, so a port in another's use is not even opened (opening may toggle DTR).
    auto refused = [&](TVexLockFile& lock, std::error_code error) {
        if (error == seOwned)
            FHolder = lock.Holder();
        else if (error == seNotALock)
            FFailureContext = lock.TrapPath() + " is " + lock.TrapKind() + ", ";
        else
            FFailureContext = "lock file in " + FLockDir + ": ";
        FNumberLock.Release();
        FLock.Release();
        return Done(error);
    };
    if (const std::error_code error = FLock.Acquire(FLockDir, device)) return refused(FLock, error);
    if (const std::error_code error = FNumberLock.AcquireName(FLockDir, VexDeviceLockFileName(named.st_rdev)))
        return refused(FNumberLock, error);
    auto failed = [&](std::error_code error) {
        FNumberLock.Release();
        FLock.Release();
        return Done(error);
    };
    TVexFd fd(VexSys().Open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.Valid()) {
        const std::error_code error = VexLastSystemError();
        // Another program's exclusive mode: its flock, when it has one, tells who it is.
        if (error == std::errc::device_or_resource_busy && (FHolder = FlockHolder(named)) > 0)
            return failed(seOwned);
        return failed(error);
    }
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0) return failed(VexLastSystemError());
    // The name was looked up before the locks were taken: the device opened must be the one locked.
    if (!S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev) return failed(VexSystemError(ENODEV));
    if (!::isatty(fd.Get())) return failed(VexSystemError(ENOTTY));
    // Programs that skip lock files still meet the flock, and the exclusive mode keeps further opens
    // out (for all but privileged processes) while the port is ours.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return failed(VexLastSystemError());
        FHolder = FlockHolder(opened);
        return failed(seOwned);
    }
    if (VexSys().Ioctl(fd.Get(), TIOCEXCL, nullptr) != 0) return failed(VexLastSystemError());
    // Pseudo-terminals have no modem lines: that is no failure.
    SetModemLines(fd.Get(), true);
    ::tcflush(fd.Get(), TCIOFLUSH);
    // Only now that the device is ours: another program's port is never touched.
    if (LowLatency) FLatency.Apply(fd.Get(), device, SysfsRoot, FLockDir);
    FWake.Reset();
    FFd = std::move(fd);
    FDevice = device;
    FState.store(psOpen, std::memory_order_release);
    return Done({});
}

std::error_code TVexSerialPort::Done(std::error_code error) {
    FFailure = error ? FFailureContext + VexSerialErrorText(error, FHolder) : std::string();
    return error;
}

std::string TVexSerialPort::Failure() const {
    return FFailure;
}

std::error_code TVexSerialPort::Config(uint32_t baud, int dataBits, char parity, int stopBits,
                                       bool softwareFlow, bool hardwareFlow) {
    FFailureContext = "settings refused: ";
    if (!Usable()) return Done(seNotOpen);
    static constexpr tcflag_t SizeBits[] = {CS5, CS6, CS7, CS8};
    parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));
    if (baud == 0 || dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2) ||
        (parity != 'N' && parity != 'E' && parity != 'O'))
        return Done(VexSystemError(EINVAL));
    termios tio{};
    if (::tcgetattr(FFd.Get(), &tio) != 0) return Done(VexLastSystemError());
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | SizeBits[dataBits - 5];
    if (parity != 'N') {
        tio.c_cflag |= PARENB | (parity == 'O' ? PARODD : 0);
        tio.c_iflag |= INPCK;
    }
    if (stopBits == 2) tio.c_cflag |= CSTOPB;
    if (softwareFlow) tio.c_iflag |= IXON | IXOFF;
    if (hardwareFlow) tio.c_cflag |= CRTSCTS;
    // Reads never block in the driver: RecvBuffer waits with poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t code = B38400; // stands in until termios2 sets a rate without a constant
    const bool standard = StandardSpeed(baud, code);
    ::cfsetispeed(&tio, code);
    ::cfsetospeed(&tio, code);
    if (::tcsetattr(FFd.Get(), TCSANOW, &tio) != 0) return Done(VexLastSystemError());
    if (!standard)
        if (const std::error_code error = VexSetSerialBaud(FFd.Get(), baud)) return Done(error);
    return Done({});
}

TVexResult<int32_t> TVexSerialPort::WaitingData() {
    if (!Usable()) return std::error_code(seNotOpen);
    // Reads go straight into the caller's buffer, so the layer itself never holds bytes back.
    int count = 0;
    if (VexSys().Ioctl(FFd.Get(), FIONREAD, &count) != 0) return VexLastSystemError();
    return count;
}

TVexResult<int32_t> TVexSerialPort::RecvBuffer(void* buffer, int32_t length, int32_t timeoutMs) {
    if (!Usable()) return std::error_code(seNotOpen);
    if (length <= 0) return 0;
    auto* bytes = static_cast<char*>(buffer);
    const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int32_t got = 0;
    for (;;) {
        if (!Usable()) return {got, std::error_code(seNotOpen)}; // given up meanwhile
        const ssize_t n = VexSys().Read(FFd.Get(), bytes + got, static_cast<size_t>(length - got));
        if (n > 0) {
            got += static_cast<int32_t>(n);
            if (got == length) return got;
            continue;
        }
        // A raw terminal without VMIN reads 0 bytes when nothing is there, like EAGAIN; poll tells that
        // apart from a hang-up.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return {got, VexLastSystemError()};
        const int64_t left = deadline - NowMs();
        if (left <= 0) return {got, std::error_code(seTimeOut)};
        const TVexResult<short> polled = VexPollWith(FFd.Get(), POLLIN, FWake, static_cast<int>(left));
        if (!polled.Ok()) return {got, Woken(polled.Error())};
        const short ready = polled.Value();
        if (ready == 0) return {got, std::error_code(seTimeOut)};
        if (ready & POLLNVAL) return {got, VexSystemError(EBADF)};
        // A hung-up terminal (the other side of a pty closed, a modem line dropped) reads as end of
        // file for ever: that is the device gone, not a quiet one.
        if (ready & (POLLHUP | POLLERR)) return {got, VexSystemError(EIO)};
    }
}

std::error_code TVexSerialPort::WaitReadable(int32_t timeoutMs, const TVexWake* stop) {
    if (!Usable()) return std::error_code(seNotOpen);
    const TVexResult<short> polled = VexPollWith(FFd.Get(), POLLIN, FWake, timeoutMs, stop);
    if (!polled.Ok()) return Woken(polled.Error());
    const short ready = polled.Value();
    if (ready == 0) return std::error_code(seTimeOut);
    if (ready & POLLNVAL) return VexSystemError(EBADF);
    return std::error_code(); // input or a hang-up: ReadSome tells which
}

TVexResult<int32_t> TVexSerialPort::ReadSome(void* buffer, int32_t length) {
    if (!Usable()) return std::error_code(seNotOpen);
    if (length <= 0) return 0;
    for (;;) {
        const ssize_t n = VexSys().Read(FFd.Get(), buffer, static_cast<size_t>(length));
        if (n > 0) return static_cast<int32_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return VexLastSystemError();
        if (n < 0) return 0; // a quiet line
        // End of file: a hung-up terminal reads so for ever, unless poll says the line is only quiet.
        pollfd pfd{FFd.Get(), POLLIN, 0};
        if (VexSys().Poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return VexSystemError(EIO);
        return 0;
    }
}

void TVexSerialPort::Interrupt() {
    FWake.Signal();
}

std::error_code TVexSerialPort::SendString(const TVexBytes& data, const TInputFn& onInput) {
    if (!Usable()) return std::error_code(seNotOpen);
    size_t sent = 0;
    // The stall time counts from the last byte the device took, not from its last output.
    auto stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(SendStallMs);
    while (sent < data.size()) {
        if (!Usable()) return std::error_code(seNotOpen); // given up meanwhile: not a byte more
        const ssize_t n = VexSys().Write(FFd.Get(), data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(SendStallMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return VexLastSystemError();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stallEnd - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return std::error_code(seTxFull);
        const short events = onInput ? POLLOUT | POLLIN : POLLOUT;
        const TVexResult<short> polled = VexPollWith(FFd.Get(), events, FWake, static_cast<int>(left));
        if (!polled.Ok()) return Woken(polled.Error());
        const short ready = polled.Value();
        if (ready == 0) return std::error_code(seTxFull);
        if (ready & POLLNVAL) return VexSystemError(EBADF);
        if (onInput && (ready & (POLLIN | POLLHUP | POLLERR))) {
            char input[4096];
            const ssize_t got = VexSys().Read(FFd.Get(), input, sizeof input);
            if (got > 0) {
                onInput(input, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return VexSystemError(got < 0 ? errno : EIO); // end of file: the device hung up
        }
        if (!(ready & POLLOUT)) return VexSystemError(EIO);
    }
    return std::error_code();
}

int TVexSerialPort::PollDescriptor() const {
    return Usable() ? FFd.Get() : -1;
}

void TVexSerialPort::HangUp() {
    int state = psOpen;
    if (!FState.compare_exchange_strong(state, psHangingUp, std::memory_order_acq_rel)) {
        // Another thread is giving it up: whoever reports the failure after this must find it done.
        while (state == psHangingUp) {
            FState.wait(psHangingUp, std::memory_order_acquire);
            state = FState.load(std::memory_order_acquire);
        }
        return;
    }
    // Waits in progress end; operations that start from now on find the port not open.
    FWake.Signal();
    const int fd = FFd.Get();
    SetModemLines(fd, false);
    FLatency.Restore(fd);
    // A pty outlives this descriptor when its other side stays open; its next user must not find it
    // still exclusive, nor flocked while another thread of ours is still leaving a call on it.
    VexSys().Ioctl(fd, TIOCNXCL, nullptr);
    ::flock(fd, LOCK_UN);
    FNumberLock.Release();
    FLock.Release();
    FState.store(psHungUp, std::memory_order_release);
    FState.notify_all();
}

void TVexSerialPort::Close() {
    if (FState.load(std::memory_order_acquire) == psClosed) return;
    HangUp();
    FFd.Reset();
    FDevice.clear();
    FState.store(psClosed, std::memory_order_release);
}
