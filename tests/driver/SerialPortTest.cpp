/*
 * Runs a serial port class against pseudo-terminals, so that opening, settings, transfers,
 * time-outs, hang-ups and locking are tested without hardware. The fixture pairs a fresh pty with
 * a lock directory that does not exist yet; a test drives the port on the device side and plays
 * the instrument through the master side. Results are also checked from outside the port, with a
 * second descriptor on the device and by reading the lock files. Ownership is guarded in layers: a
 * lock file by device name, another by device number, an flock on the device and the terminal's
 * exclusive mode. A refused or closed port must leave no lock of its own behind.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
// A file that cannot be opened gives an empty string, just like an empty file, so tests that care
// about the difference check for existence separately.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is readable by others on return.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// atoi skips leading blanks and stops at the newline, so "123\n" and "      123\n" both give 123.
// A missing file gives 0, which no getpid() equals.
pid_t LockPid(const std::string& path) {
    return static_cast<pid_t>(std::atoi(ReadFile(path).c_str()));
}

// A PID that was just running and is now certainly gone.
pid_t DeadPid() {
    // The parent reaps the child before returning; an unreaped zombie would still hold its PID and
    // look like a process that exists.
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Counts direct entries only; a subdirectory is one. The iterator throws if dir does not exist, so
// callers make sure of that first.
size_t EntryCount(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++n;
    return n;
}

// A port on a fresh pty, with its lock directory in a scratch directory.
struct SerialPort : ::testing::Test {
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a working pty
    // and scratch directory.
    void SetUp() override {
        ASSERT_FALSE(Scratch.Path().empty());
        ASSERT_TRUE(Pty.Ok());
        // For a pty at /dev/pts/3 this ends in /lock/LCK..pts_3.
        LockPath = LockDir + "/" + VexLockFileName(Pty.DevicePath);
    }
    // The settings as the device side holds them, seen through a descriptor of its own.
    termios DeviceSettings() const {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process. While
        // the port holds the terminal in exclusive mode, a second open like this one needs
        // privilege.
        TVexFd fd(::open(Pty.DevicePath.c_str(), O_RDWR | O_NOCTTY));
        termios tio{};
        // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile
        // in a function that returns one. On failure the zeroed settings are returned.
        EXPECT_TRUE(fd.Valid());
        EXPECT_EQ(::tcgetattr(fd.Get(), &tio), 0);
        return tio;
    }

    // Must stay ahead of LockDir, whose initializer uses it; members are initialized in the order
    // of their declaration.
    TScratchDir Scratch;
    // Only the path is made up here. A test that plants a lock before any port has connected has
    // to create the directory itself.
    std::string LockDir = Scratch.Path() + "/lock";
    TPty Pty;
    std::string LockPath;
};
} // namespace

TEST(SerialNames, LockFileStaysInItsDirectory) {
    struct TCase {
        const char* Device;
        const char* Lock;
    };
    // A leading "/dev/" is dropped and each remaining slash becomes an underscore; dots stay. So
    // "/dev/../../etc/passwd" leaves "../../etc/passwd", then ".._.._etc_passwd" behind the prefix
    // "LCK..".
    const TCase cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/ttyS3", "LCK..ttyS3"},
        {"/dev/pts/3", "LCK..pts_3"},
        {"/tmp/x", "LCK.._tmp_x"},
        {"../../etc/x", "LCK...._.._etc_x"},
        {"/dev/../../etc/passwd", "LCK...._.._etc_passwd"},
        {"..", "LCK...."},
        {".", "LCK..."},
        {"ttyS0", "LCK..ttyS0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        const std::string name = VexLockFileName(c.Device);
        EXPECT_EQ(name, c.Lock);
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
    // The explicit length of 5 keeps the NUL inside the string, where a plain literal would end
    // after "a". The NUL becomes an underscore like the slash.
    EXPECT_EQ(VexLockFileName(std::string("a\0b/c", 5)), std::string("LCK..a_b_c"));
}

TEST(SerialNames, ComPortsAreStandardSerialPorts) {
    struct TCase {
        const char* Name;
        const char* Path;
    };
    // COM numbers count from 1 and ttyS numbers from 0, so com12 gives ttyS11, in either letter
    // case. COM0 has no counterpart and gives an empty path; a name that is not COM with a number
    // passes unchanged.
    const TCase cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM4", "/dev/ttyS3"},
        {"com12", "/dev/ttyS11"},
        {"COM0", ""},
        {"COMX", "COMX"},
        {"COM", "COM"},
        {"", ""},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/7", "/dev/pts/7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(VexSerialDevicePath(c.Name), c.Path);
    }
}

TEST(SerialLockFile, HostileDeviceNamesMakeOnePlainFileInside) {
    TScratchDir scratch;
    const std::string dir = scratch.Path() + "/lock";
    // All rounds share one directory, so each must leave it empty for the counts of the next to
    // hold.
    for (const char* device : {"../../etc/x", "/dev/../x", "..", "."}) {
        SCOPED_TRACE(device);
        TVexLockFile lock;
        ASSERT_EQ(lock.Acquire(dir, device), NoError);
        EXPECT_EQ(fs::path(lock.Path()).parent_path(), fs::path(dir));
        EXPECT_TRUE(fs::is_regular_file(lock.Path()));
        EXPECT_EQ(EntryCount(dir), 1u);
        EXPECT_EQ(EntryCount(scratch.Path()), 1u); // nothing beside the lock directory
        lock.Release();
        EXPECT_EQ(EntryCount(dir), 0u);
    }
    // A lock given by its file name must be one plain name too.
    for (const char* name : {".", "..", "a/b", "/LCK..x", ""}) {
        SCOPED_TRACE(name);
        TVexLockFile lock;
        // Here the name is not converted, only accepted or rejected: "" and "." would mean the
        // directory itself, ".." its parent, and the others contain a slash.
        EXPECT_EQ(lock.AcquireName(dir, name), std::errc::invalid_argument);
        EXPECT_FALSE(lock.Held());
    }
}

TEST(SerialLockFile, PlantedSymlinkIsNotFollowed) {
    TScratchDir scratch;
    const std::string dir = scratch.Path() + "/lock";
    const std::string victim = scratch.Path() + "/victim";
    WriteFile(victim, "keep");
    fs::create_directories(dir);
    // The link carries exactly the name that Acquire will derive for this device.
    fs::create_symlink(victim, dir + "/" + VexLockFileName("/dev/ttyS0"));
    TVexLockFile lock;
    EXPECT_NE(lock.Acquire(dir, "/dev/ttyS0"), NoError);
    EXPECT_FALSE(lock.Held());
    // Writing a PID through the link would have replaced this text.
    EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(SerialPort, OpensRawAndLocksTheDevice) {
    TVexSerialPort port(LockDir);
    // Constructing a port touches nothing on disk; Connect makes the lock directory.
    ASSERT_FALSE(fs::exists(LockDir));
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Device(), Pty.DevicePath);
    // The lock directory was made, and the lock names this process in text.
    ASSERT_TRUE(fs::exists(LockPath));
    EXPECT_EQ(port.LockPath(), LockPath);
    EXPECT_EQ(LockPid(LockPath), ::getpid());

    // The last two arguments choose software and hardware flow control: false, true must set
    // CRTSCTS and leave IXON and IXOFF clear. The later call with true, false must do the reverse.
    ASSERT_EQ(port.Config(115200, 8, 'N', 1, false, true), NoError) << port.Failure();
    termios tio = DeviceSettings();
    // With any of these on, the terminal would hold input back until a line ends, send it back to
    // the device, or act on control characters instead of delivering them.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // CSIZE masks a field of several bits, so the field is compared with CS8 as a whole instead of
    // being tested for non-zero.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(tio.c_cflag & (CLOCAL | CREAD), 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

    // A pty keeps 8 bits without parity whatever it is told; stop bits and flow control it does hold.
    ASSERT_EQ(port.Config(9600, 8, 'N', 2, true, false), NoError);
    tio = DeviceSettings();
    // Equality with CSTOPB alone also proves that the CRTSCTS of the previous settings was
    // cleared: a new Config replaces, it does not add.
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));

    // Each tuple spoils one value: a rate of 0, nine data bits, an unknown parity letter, three
    // stop bits.
    for (const auto& bad : {std::make_tuple(0u, 8, 'N', 1), std::make_tuple(9600u, 9, 'N', 1),
                            std::make_tuple(9600u, 8, 'X', 1), std::make_tuple(9600u, 8, 'N', 3)}) {
        EXPECT_EQ(
            port.Config(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad), std::get<3>(bad), false, false),
            std::errc::invalid_argument);
    }
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(fs::exists(LockPath));
}

TEST_F(SerialPort, RateWithoutConstantGoesThroughTermios2) {
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
    // The first two rates have no B constant in the Linux headers; 115200 has one and must read
    // back the same way.
    for (uint32_t rate : {1250000u, 250000u, 115200u}) {
        SCOPED_TRACE(rate);
        // An error code converts to true on failure, so the negation leads into the success
        // branch. Both outcomes are accepted here, each with its own check.
        if (!port.Config(rate, 8, 'N', 1, false, false)) {
            TVexFd fd(::open(Pty.DevicePath.c_str(), O_RDWR | O_NOCTTY));
            uint32_t held = 0;
            ASSERT_EQ(VexGetSerialBaud(fd.Get(), held), NoError);
            EXPECT_EQ(held, rate);
        } else {
            // A driver that refuses the rate must tell the operator why.
            EXPECT_NE(port.Failure(), "");
        }
    }
}

TEST_F(SerialPort, BytesTravelBothWaysUnchanged) {
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
    ASSERT_EQ(port.Config(1250000, 8, 'N', 1, false, false), NoError);
    // All 256 values include NUL, carriage return, the flow control characters and the interrupt
    // character, which a terminal that is not raw would change or swallow.
    const TVexBytes all = [] {
        TVexBytes s;
        for (int b = 0; b < 256; ++b)
            s += static_cast<char>(b);
        return s;
    }();
    EXPECT_EQ(port.SendString(all), NoError);
    EXPECT_EQ(Pty.Receive(all.size()), all);

    Pty.Send(all);
    // Bytes sent on the master side need a moment to reach the device's queue; waiting for the
    // full count keeps the checks below from racing with them.
    ASSERT_TRUE(WaitUntil([&] { return port.WaitingData().Value() == 256; }));
    EXPECT_EQ(port.WaitingData().Error(), NoError);
    // The filler shows up as a mismatch wherever RecvBuffer reports bytes that it did not store.
    TVexBytes got(256, '\x55');
    const TVexResult<int32_t> r = port.RecvBuffer(got.data(), 256, 1000);
    EXPECT_EQ(r.Value(), 256);
    EXPECT_EQ(r.Error(), NoError);
    EXPECT_EQ(got, all);
    EXPECT_EQ(port.WaitingData().Value(), 0);
}

TEST_F(SerialPort, ReceiveTimesOutWithWhatCame) {
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
    ASSERT_EQ(port.Config(115200, 8, 'N', 1, false, false), NoError);
    Pty.Send("abc");
    ASSERT_TRUE(WaitUntil([&] { return port.WaitingData().Value() == 3; }));
    char buffer[10] = {};
    const auto start = std::chrono::steady_clock::now();
    // Ten bytes are asked for and three are there, so the result carries both a count of 3 and the
    // time-out code; callers must not drop the count because of the error.
    const TVexResult<int32_t> r = port.RecvBuffer(buffer, 10, 60);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.Value(), 3);
    EXPECT_EQ(r.Error(), seTimeOut);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // Allows a wait that ends up to 5 ms early. The upper bound is wide so that a busy machine
    // does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(55));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_TRUE(VexSerialHarmless(r.Error()));
}

TEST_F(SerialPort, EveryOperationNeedsAnOpenPort) {
    TVexSerialPort port(LockDir);
    char c;
    // The lambdas reduce calls with different return types to a plain error code, so one loop can
    // check them all.
    const struct {
        const char* Operation;
        std::function<std::error_code()> Call;
    } cases[] = {
        {"WaitingData", [&] { return port.WaitingData().Error(); }},
        {"RecvBuffer", [&] { return port.RecvBuffer(&c, 1, 10).Error(); }},
        {"ReadSome", [&] { return port.ReadSome(&c, 1).Error(); }},
        {"WaitReadable", [&] { return port.WaitReadable(10); }},
        {"SendString", [&] { return port.SendString("x"); }},
        {"Config", [&] { return port.Config(115200, 8, 'N', 1, false, false); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Operation);
        EXPECT_EQ(row.Call(), seNotOpen);
    }
    // Config is the last row, and this is the text its refusal left; keep it last when adding
    // rows.
    EXPECT_EQ(port.Failure(), "settings refused: port not open");
    port.Close(); // harmless
    EXPECT_FALSE(VexSerialHarmless(seNotOpen));
}

TEST_F(SerialPort, FailedOpenLeavesNoLock) {
    const std::string regular = Scratch.Path() + "/plain";
    WriteFile(regular, "x");
    struct TCase {
        std::string Name;
        std::errc Error;
    };
    // The failures come at different points: a missing path cannot be opened, a regular file opens
    // but is no terminal, and "COM0" and "" both end up as an empty path.
    const TCase cases[] = {{Scratch.Path() + "/missing", std::errc::no_such_file_or_directory},
                           {regular, std::errc::inappropriate_io_control_operation},
                           {"COM0", std::errc::no_such_file_or_directory},
                           {"", std::errc::no_such_file_or_directory}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TVexSerialPort port(LockDir);
        EXPECT_EQ(port.Connect(c.Name), c.Error);
        EXPECT_FALSE(port.IsOpen());
        // Whether the directory was created is left open; only a lock in it would be wrong.
        // Testing existence first keeps EntryCount from throwing.
        EXPECT_TRUE(!fs::exists(LockDir) || EntryCount(LockDir) == 0);
    }
}

TEST_F(SerialPort, PendingInputIsDiscardedAtOpen) {
    {
        // This descriptor lets the test see the five bytes in the device's queue before the port
        // opens. Without that, a count of 0 afterwards could just mean that they had not arrived
        // yet.
        TVexFd device(::open(Pty.DevicePath.c_str(), O_RDWR | O_NOCTTY));
        Pty.Send("stale");
        ASSERT_TRUE(WaitUntil([&] {
            int n = 0;
            return ::ioctl(device.Get(), FIONREAD, &n) == 0 && n == 5;
        }));
        TVexSerialPort port(LockDir);
        ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
        EXPECT_EQ(port.WaitingData().Value(), 0);
    }
}

TEST_F(SerialPort, LiveOwnerRefusesStaleOwnerIsReplaced) {
    fs::create_directories(LockDir);
    struct TCase {
        const char* What;
        std::string Content;
        bool Old; // modified long ago
        bool Refused;
    };
    // The parent serves as a living process other than this one. Content without a PID is judged
    // by age: a fresh file may belong to a program still writing it and is respected, an old one
    // is replaced.
    const TCase cases[] = {
        {"running process", std::to_string(::getppid()) + "\n", false, true},
        {"running process, HDB form", "      " + std::to_string(::getppid()) + "\n", false, true},
        {"gone process", std::to_string(DeadPid()) + "\n", false, false},
        {"garbage being written", "", false, true},
        {"old garbage", "not a pid", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFile(LockPath, c.Content);
        if (c.Old) {
            // Has to follow WriteFile, which sets the modification time to now.
            const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimes(LockPath.c_str(), times), 0);
        }
        TVexSerialPort port(LockDir);
        const std::error_code error = port.Connect(Pty.DevicePath);
        if (c.Refused) {
            EXPECT_EQ(error, seOwned);
            EXPECT_FALSE(port.IsOpen());
            EXPECT_EQ(ReadFile(LockPath), c.Content); // someone else's lock stays as it was
            fs::remove(LockPath);
        } else {
            EXPECT_EQ(error, NoError);
            EXPECT_EQ(LockPid(LockPath), ::getpid());
            port.Close();
            EXPECT_FALSE(fs::exists(LockPath));
        }
    }
}

TEST_F(SerialPort, OneOwnerAtATimeAlsoInOneProcess) {
    // Held by pointer so that the test can destroy this port halfway through.
    auto first = std::make_unique<TVexSerialPort>(LockDir);
    TVexSerialPort second(LockDir);
    ASSERT_EQ(first->Connect(Pty.DevicePath), NoError);
    // The lock file holds this very process's PID, so the PID being our own must not be taken as
    // permission to proceed.
    EXPECT_EQ(second.Connect(Pty.DevicePath), seOwned);
    // The refused port must not have taken the first one's lock with it.
    EXPECT_TRUE(fs::exists(LockPath));
    EXPECT_EQ(first->SendString("ok"), NoError);
    EXPECT_EQ(Pty.Receive(2), "ok");
    // The destructor is an orderly shutdown too: the lock goes with it.
    first.reset();
    EXPECT_FALSE(fs::exists(LockPath));
    // The port refused earlier can be used again once the owner is gone.
    EXPECT_EQ(second.Connect(Pty.DevicePath), NoError);
}

TEST_F(SerialPort, CloseLeavesALockThatIsNoLongerOurs) {
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
    const std::string other = std::to_string(::getppid()) + "\n";
    // Rewrites the same file in place, so Close finds its lock path still there but with the
    // parent's PID in it, and must not delete it.
    WriteFile(LockPath, other);
    port.Close();
    EXPECT_EQ(ReadFile(LockPath), other);
}

TEST_F(SerialPort, HangUpIsAnErrorAndDoesNotSpin) {
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
    ASSERT_EQ(port.Config(115200, 8, 'N', 1, false, false), NoError);
    // Closing the master end is what a pty's device side experiences as a hang-up.
    Pty.Master.Reset();
    char buffer[4] = {};
    // A long time-out must not hide the hang-up: it is an error at once.
    TVexResult<int32_t> r = port.RecvBuffer(buffer, 4, 5000);
    EXPECT_EQ(r.Value(), 0);
    EXPECT_FALSE(VexSerialHarmless(r.Error())) << r.Error().message();
    const auto start = std::chrono::steady_clock::now();
    // If each call slept out its 5000 ms, twenty of them would take 100 seconds; the limit of 3
    // shows that the error comes back at once each time.
    for (int i = 0; i < 20; ++i) {
        r = port.RecvBuffer(buffer, 4, 5000);
        EXPECT_FALSE(VexSerialHarmless(r.Error()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(port.SendString("x"), NoError);
}

namespace {
// The SVR4 lock of a device, in dir.
std::string NumberLockPath(const std::string& dir, const std::string& device) {
    // stat follows symbolic links, and st_rdev is the number of the device itself; st_dev would be
    // that of the file system holding the node.
    struct stat st {};
    EXPECT_EQ(::stat(device.c_str(), &st), 0);
    return dir + "/" + VexDeviceLockFileName(st.st_rdev);
}

// Whether the terminal is in exclusive mode, seen through a descriptor of its own.
bool Exclusive(const std::string& device) {
    TVexFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    // If the ioctl fails, this stays -1 and the function returns true, with the failure already
    // recorded.
    int state = -1;
    EXPECT_TRUE(fd.Valid()) << std::strerror(errno);
    EXPECT_EQ(::ioctl(fd.Get(), TIOCGEXCL, &state), 0);
    return state != 0;
}
} // namespace

TEST(SerialNames, DeviceNumberLockHasThreeDigitsEach) {
    struct TCase {
        unsigned Major, Minor;
        const char* Lock;
    };
    // Three digits are a minimum, filled with zeros, not a limit: minor 1000 keeps all four, so it
    // cannot collide with another number.
    const TCase cases[] = {{4, 64, "LCK.004.064"},
                           {188, 0, "LCK.188.000"},
                           {136, 999, "LCK.136.999"},
                           {136, 1000, "LCK.136.1000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lock);
        EXPECT_EQ(VexDeviceLockFileName(::makedev(c.Major, c.Minor)), c.Lock);
    }
}

// Every spelling of one device, and another program's lock in either convention, meets the same owner;
// the refusal names that owner.
TEST_F(SerialPort, EverySpellingOfTheDeviceMeetsItsOwner) {
    const fs::path byId = fs::path(Scratch.Path()) / "serial" / "by-id";
    fs::create_directories(byId);
    const fs::path relative = byId / "usb-Vexmon_QM309203_0001-if00-port0";
    // A relative link target is resolved from the directory of the link, hence the path is
    // computed from byId.
    fs::create_symlink(fs::relative(Pty.DevicePath, byId), relative);
    const fs::path absolute = fs::path(Scratch.Path()) / "vexmon";
    fs::create_symlink(Pty.DevicePath, absolute);
    const std::string rest = Pty.DevicePath.substr(5); // after "/dev/"
    const std::string aliases[] = {Pty.DevicePath, "/dev/./" + rest, "/dev//" + rest, absolute.string(),
                                   relative.string()};
    const std::string me = "locked by process " + std::to_string(::getpid());

    TVexSerialPort owner(LockDir);
    // Connects through a link on purpose: Device() and both lock names must come from the resolved
    // path, or the aliases below would each get a lock of their own.
    ASSERT_EQ(owner.Connect(absolute.string()), NoError) << owner.Failure();
    EXPECT_EQ(owner.Device(), Pty.DevicePath);
    EXPECT_EQ(owner.LockPath(), LockPath);
    EXPECT_EQ(owner.NumberLockPath(), NumberLockPath(LockDir, Pty.DevicePath));
    EXPECT_EQ(LockPid(owner.NumberLockPath()), ::getpid());
    EXPECT_TRUE(Exclusive(Pty.DevicePath));
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        TVexSerialPort second(LockDir);
        EXPECT_EQ(second.Connect(alias), seOwned);
        EXPECT_EQ(second.Failure(), me);
    }
    // A program that keeps its locks elsewhere still meets the flock on the device.
    TScratchDir elsewhere;
    TVexSerialPort stranger(elsewhere.Path());
    // Its own lock directory is empty, so no lock file can name the owner; the PID in the message
    // has to be found through the lock on the device.
    EXPECT_NE(stranger.Connect(relative.string()), NoError);
    EXPECT_EQ(stranger.Failure(), me);
    // Lock files it may have taken before the refusal must be gone again.
    EXPECT_EQ(EntryCount(elsewhere.Path()), 0u);
    owner.Close();
    EXPECT_FALSE(fs::exists(LockPath));
    EXPECT_FALSE(fs::exists(NumberLockPath(LockDir, Pty.DevicePath)));
    // Exclusive mode belongs to the terminal, not to a descriptor, and the pty outlives the port,
    // so Close has to switch it off.
    EXPECT_FALSE(Exclusive(Pty.DevicePath));

    // Locks of other programs: the SVR4 name alone, or an flock without any lock file.
    const std::string parent = std::to_string(::getppid());
    WriteFile(NumberLockPath(LockDir, Pty.DevicePath), parent + "\n");
    TVexSerialPort refused(LockDir);
    EXPECT_NE(refused.Connect(Pty.DevicePath), NoError);
    EXPECT_EQ(refused.Failure(), "locked by process " + parent);
    EXPECT_FALSE(fs::exists(LockPath)); // the name lock taken first went again
    fs::remove(NumberLockPath(LockDir, Pty.DevicePath));
    {
        TVexFd held(::open(Pty.DevicePath.c_str(), O_RDWR | O_NOCTTY));
        // An flock belongs to the open file, not to the process, so this one conflicts with the
        // port's even though both are in the same process.
        ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(refused.Connect(Pty.DevicePath), NoError);
        EXPECT_EQ(refused.Failure(), me);
        EXPECT_EQ(EntryCount(LockDir), 0u);
    }
    // Leaving the block closed the descriptor and released its flock. The same port object now
    // connects after two refusals.
    EXPECT_EQ(refused.Connect(Pty.DevicePath), NoError) << refused.Failure();
}

TEST_F(SerialPort, FailuresAreToldInTheSystemsWords) {
    const std::string regular = Scratch.Path() + "/plain";
    WriteFile(regular, "x");
    const std::string blocked = Scratch.Path() + "/blocked"; // a file where the lock directory should be
    WriteFile(blocked, "x");
    struct TCase {
        std::string Name;
        std::string Dir;
        std::string Failure;
    };
    // The first two texts are the bare system message. The third names the lock directory as well,
    // since the device itself is fine there; a regular file in its path makes it impossible to
    // create.
    const TCase cases[] = {
        {Scratch.Path() + "/missing", LockDir, "No such file or directory"},
        {regular, LockDir, "Inappropriate ioctl for device"},
        {Pty.DevicePath, blocked + "/lock", "lock file in " + blocked + "/lock: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TVexSerialPort port(c.Dir);
        EXPECT_NE(port.Connect(c.Name), NoError);
        EXPECT_EQ(port.Failure(), c.Failure);
    }
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError);
    // After a successful Connect there is no failure text; the refused settings then supply one.
    EXPECT_EQ(port.Failure(), "");
    EXPECT_NE(port.Config(9600, 9, 'N', 1, false, false), NoError);
    EXPECT_EQ(port.Failure(), "settings refused: Invalid argument");
}

// A program without our lock files that is not privileged meets the terminal's exclusive mode; the
// refusal still names the owner, from its flock.
TEST_F(SerialPort, ExclusiveModeKeepsOutOthersAndNamesTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other program as another user";
    TVexSerialPort owner(LockDir);
    ASSERT_EQ(owner.Connect(Pty.DevicePath), NoError);
    // Opens up the file permissions, as does the call for the other lock directory, so that they
    // cannot be what refuses the child.
    ASSERT_EQ(::chmod(Pty.DevicePath.c_str(), 0666), 0);
    TScratchDir elsewhere;
    fs::permissions(elsewhere.Path(), fs::perms::all);
    // The child reports through a pipe because a gtest failure recorded in its copy of the process
    // would never reach the parent.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    // The child must not return from this branch: it holds a copy of owner and of the whole test
    // run, and would carry on with both.
    if (child == 0) {
        ::close(result[0]);
        std::string failure = "could not drop root";
        // The group goes first; once the user ID is dropped, the process may no longer change its
        // group.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            TVexSerialPort other(elsewhere.Path());
            failure = !other.Connect(Pty.DevicePath) ? "opened" : other.Failure();
        }
        [[maybe_unused]] ssize_t n = ::write(result[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(result[1]);
    // The loop ends at end of file, which comes only when no process holds the write end; that is
    // why the parent closed its copy first.
    std::string failure;
    char buffer[256];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<size_t>(n));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(failure, "locked by process " + std::to_string(::getpid()));
}

// Each way a wait of the port ends has its own code: the caller tells a stop from a quiet device and
// from a device that has something to say.
TEST_F(SerialPort, WaitsEndWithTheirOwnCode) {
    struct TCase {
        const char* Why;
        std::function<void(TVexSerialPort&, TVexWake&)> Before;
        std::function<std::error_code(TVexSerialPort&, TVexWake&)> Wait;
        std::error_code Expected;
    };
    const auto nothing = [](TVexSerialPort&, TVexWake&) {};
    // The interrupt comes before the wait begins, so it has to be remembered until then; a wake
    // that only reached a waiting thread would be lost.
    const auto interrupt = [](TVexSerialPort& port, TVexWake&) { port.Interrupt(); };
    // These rows expect input or a wake to end the wait, never a time-out. The port's own
    // interrupt and the caller's stop object give the same code.
    const auto readable = [](TVexSerialPort& port, TVexWake& stop) { return port.WaitReadable(-1, &stop); };
    const TCase cases[] = {
        {"quiet line", nothing, [](TVexSerialPort& port, TVexWake&) { return port.WaitReadable(30); },
         seTimeOut},
        {"input waiting", [this](TVexSerialPort&, TVexWake&) { Pty.Send("x"); }, readable, NoError},
        {"interrupted", interrupt, readable, seWoken},
        {"the caller's own stop", [](TVexSerialPort&, TVexWake& stop) { stop.Signal(); }, readable, seWoken},
        {"receive interrupted", interrupt,
         [](TVexSerialPort& port, TVexWake&) {
             char c;
             return port.RecvBuffer(&c, 1, 5000).Error();
         },
         seWoken},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Why);
        // A new port and a new stop object for each row keep a signal from one row from ending the
        // wait of the next; unread input is dropped at Connect.
        TVexSerialPort port(LockDir);
        ASSERT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
        ASSERT_EQ(port.Config(115200, 8, 'N', 1, false, false), NoError);
        TVexWake stop;
        c.Before(port, stop);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.Wait(port, stop), c.Expected);
        // Below the 5000 ms given to RecvBuffer, so a receive that ignored the interrupt would
        // fail here too.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}
