// The adapter's latency settings: set while a port holds the device, put back on every way the device is
// given up. A pty has neither setting, so a stand-in sysfs folder plays the timer and a stand-in for the
// serial-info requests plays the low-latency flag.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <linux/serial.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "base/VexFd.h"
#include "driver/VexLink.h"
#include "driver/VexSerialLatency.h"
#include "driver/VexSockTTY.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {

// Adapters' serial flags, as the stand-in for the serial-info requests keeps them, one set for each device.
// Each set records the flags and what that device's stand-in timer read at that moment.
struct TFakeAdapters {
    struct TSet {
        dev_t Device;
        int Flags;
        std::string Timer;
    };
    std::mutex Lock;
    int Initial = ASYNC_SKIP_TEST; // a flag of someone else's that must survive
    std::map<dev_t, int> Flags;
    std::map<dev_t, std::string> Timers;
    int RefuseSet = 0; // an errno for TIOCSSERIAL; 0: taken
    std::vector<TSet> Sets;

    int& FlagsOf(dev_t device) { return Flags.try_emplace(device, Initial).first->second; }
};
TFakeAdapters* Adapters = nullptr;

// Of a regular file only: a FIFO in a timer's place must not hold the test either.
std::string ReadText(const std::string& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return {};
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

dev_t DeviceOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_rdev : 0;
}

dev_t DeviceOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

int FakeSerialInfo(int fd, unsigned long request, serial_struct* info) {
    std::lock_guard guard(Adapters->Lock);
    const dev_t device = DeviceOf(fd);
    if (request == TIOCGSERIAL) {
        *info = serial_struct{};
        info->flags = Adapters->FlagsOf(device);
        return 0;
    }
    if (request != TIOCSSERIAL) return EINVAL;
    if (Adapters->RefuseSet) return Adapters->RefuseSet;
    Adapters->FlagsOf(device) = info->flags;
    Adapters->Sets.push_back({device, info->flags, ReadText(Adapters->Timers[device])});
    return 0;
}

class SerialLatency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Pty.Ok());
        ASSERT_TRUE(Other.Ok());
        Sysfs = Scratch.Path() + "/sys";
        LockDir = Scratch.Path() + "/lock";
        Timer = AddTimer(Pty.DevicePath, "16");
        OtherTimer = AddTimer(Other.DevicePath, "16");
        PtyNumber = DeviceOf(Pty.DevicePath);
        OtherNumber = DeviceOf(Other.DevicePath);
        Adapters = &Fake;
        VexSerialInfo = FakeSerialInfo;
        TVexSerialLatency::SetReport([this](const std::string& line) {
            std::lock_guard guard(ReportLock);
            Reports.push_back(line);
        });
    }
    void TearDown() override {
        VexSerialInfo = VexSystemSerialInfo;
        TVexSerialLatency::SetReport({});
        TVexSerialLatency::Enabled = true;
        Adapters = nullptr;
    }
    // The timer file of a device in the stand-in sysfs, holding value.
    std::string AddTimer(const std::string& device, const std::string& value) {
        std::string canonical;
        EXPECT_EQ(VexCanonicalDevice(device, canonical), NoError);
        const fs::path folder = fs::path(Sysfs) / "class/tty" / VexSysfsTtyName(canonical) / "device";
        fs::create_directories(folder);
        std::ofstream(folder / "latency_timer") << value << "\n";
        std::lock_guard guard(Fake.Lock);
        Fake.Timers[DeviceOf(device)] = (folder / "latency_timer").string();
        return (folder / "latency_timer").string();
    }
    std::unique_ptr<TVexSerialPort> MakePort() {
        auto port = std::make_unique<TVexSerialPort>(LockDir);
        port->SysfsRoot = Sysfs;
        return port;
    }
    // A link on a pty whose serial port uses the stand-in sysfs.
    std::unique_ptr<TVexLink> MakeLink(const std::string& spec) {
        TVexLinkSpec parsed(spec);
        EXPECT_TRUE(parsed.Valid) << spec;
        return std::make_unique<TVexLink>(parsed, [this](TVexSockContext& context) {
            auto sock = std::make_unique<TVexSockTTY>(context, LockDir);
            sock->Port().SysfsRoot = Sysfs;
            Sock = sock.get();
            return sock;
        });
    }
    static std::string Shown(const TPty& pty) { return pty.DevicePath.substr(5); } // "pts/3"
    std::vector<std::string> TakeReports() {
        std::lock_guard guard(ReportLock);
        return std::exchange(Reports, {});
    }
    // By the device number taken at the start: a pty whose other side closed has no node any more.
    dev_t NumberOf(const TPty& pty) const { return &pty == &Pty ? PtyNumber : OtherNumber; }
    std::vector<TFakeAdapters::TSet> SetsOf(const TPty& pty) {
        std::lock_guard guard(Fake.Lock);
        std::vector<TFakeAdapters::TSet> sets;
        for (const auto& set : Fake.Sets)
            if (set.Device == NumberOf(pty)) sets.push_back(set);
        return sets;
    }
    int FlagsOf(const TPty& pty) {
        std::lock_guard guard(Fake.Lock);
        return Fake.FlagsOf(NumberOf(pty));
    }
    // A device held and then given up: the timer at 1 ms and the flag on while it was held, both back as
    // they were found afterwards.
    void ExpectSetAndRestored(const TPty& pty, const std::string& timer) {
        const auto sets = SetsOf(pty);
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].Flags, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
        EXPECT_EQ(sets[0].Timer, "1") << "the timer goes to 1 ms first";
        EXPECT_EQ(sets[1].Flags, ASYNC_SKIP_TEST) << "only our flag is taken back";
        // Back the other way round: the adapter is never slower in between than it was found.
        EXPECT_EQ(sets[1].Timer, "1");
        EXPECT_EQ(FlagsOf(pty), ASYNC_SKIP_TEST);
        EXPECT_EQ(ReadText(timer), "16");
    }
    void Forget() {
        std::lock_guard guard(Fake.Lock);
        Fake.Sets.clear();
        Fake.Flags.clear();
    }

    TScratchDir Scratch;
    TPty Pty, Other;
    std::string Sysfs, LockDir, Timer, OtherTimer;
    dev_t PtyNumber = 0, OtherNumber = 0;
    TFakeAdapters Fake;
    TVexSockTTY* Sock = nullptr;
    std::mutex ReportLock;
    std::vector<std::string> Reports;
};

} // namespace

TEST(SerialLatencyNames, SysfsNameOfADevice) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/pts/3", "pts!3"},
        {"/dev/usb/tty/a", "usb!tty!a"},
        {"/tmp/ttyUSB0", ""}, // outside /dev: no entry in class/tty
        {"/dev/", ""},
        {"", ""},
    };
    for (const auto& [device, name] : cases)
        EXPECT_EQ(VexSysfsTtyName(device), name) << device;
}

TEST_F(SerialLatency, SetWhileHeldAndRestoredOnEveryWayThePortLetsGo) {
    const std::pair<const char*, std::function<void(std::unique_ptr<TVexSerialPort>&)>> ways[] = {
        {"Close", [](auto& port) { port->Close(); }},
        {"destruction", [](auto& port) { port.reset(); }},
        {"another device", [this](auto& port) { ASSERT_EQ(port->Connect(Other.DevicePath), NoError); }},
    };
    const bool tuned[] = {false, false, true}; // whether the way leaves the port holding the other device
    const std::vector<std::string> said = {"latency timer of " + Shown(Pty) + " set to 1 ms (was 16)",
                                           "low-latency mode of " + Shown(Pty) + " switched on"};
    for (size_t i = 0; i < std::size(ways); ++i) {
        const auto& [way, letGo] = ways[i];
        SCOPED_TRACE(way);
        Forget();
        auto port = MakePort();
        ASSERT_EQ(port->Connect(Pty.DevicePath), NoError) << port->Failure();
        EXPECT_EQ(ReadText(Timer), "1");
        EXPECT_EQ(FlagsOf(Pty), ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
        EXPECT_EQ(TakeReports(), said);
        letGo(port);
        ExpectSetAndRestored(Pty, Timer);
        if (tuned[i]) {
            // The other device is tuned in its turn, and put back in its turn.
            EXPECT_EQ(ReadText(OtherTimer), "1");
            EXPECT_EQ(FlagsOf(Other), ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
            port->Close();
            ExpectSetAndRestored(Other, OtherTimer);
        }
        TakeReports();
    }
}

TEST_F(SerialLatency, WhatIsAlreadyLowOrNotThereIsLeftAlone) {
    struct TCase {
        const char* Name;
        const char* Timer; // nullptr: no timer attribute
        bool SerialInfo;   // the driver answers the serial-info requests
        int FlagsBefore;
        std::vector<std::string> Said;
    };
    const std::string shown = Shown(Pty);
    const TCase cases[] = {
        {"already low", "1", true, ASYNC_LOW_LATENCY, {}},
        {"no timer, no serial info (a pty)", nullptr, false, 0, {}},
        {"a timer but no serial info", "16", false, 0, {"latency timer of " + shown + " set to 1 ms (was 16)"}},
        {"serial info but no timer", nullptr, true, 0, {"low-latency mode of " + shown + " switched on"}},
        {"a timer that is no number", "fast", false, 0, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(fs::path(Timer).parent_path().parent_path());
        if (c.Timer) AddTimer(Pty.DevicePath, c.Timer);
        Forget();
        Fake.Initial = c.FlagsBefore;
        VexSerialInfo = c.SerialInfo ? FakeSerialInfo : VexSystemSerialInfo;
        auto port = MakePort();
        ASSERT_EQ(port->Connect(Pty.DevicePath), NoError) << "a port without these settings is no failure";
        EXPECT_EQ(TakeReports(), c.Said);
        port->Close();
        if (c.Timer) {
            EXPECT_EQ(ReadText(Timer), c.Timer);
        }
        EXPECT_EQ(FlagsOf(Pty), c.FlagsBefore);
    }
}

TEST_F(SerialLatency, LeftAloneWhenTuningIsOff) {
    TVexSerialLatency::Enabled = false; // --keep-latency
    auto port = MakePort();
    ASSERT_EQ(port->Connect(Pty.DevicePath), NoError);
    EXPECT_EQ(ReadText(Timer), "16");
    port->Close();
    EXPECT_TRUE(SetsOf(Pty).empty());
    EXPECT_EQ(FlagsOf(Pty), ASYNC_SKIP_TEST);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(SerialLatency, ARefusedFlagIsSaidAndNotTakenBack) {
    Fake.RefuseSet = EPERM;
    auto port = MakePort();
    ASSERT_EQ(port->Connect(Pty.DevicePath), NoError);
    const std::vector<std::string> said = {
        "latency timer of " + Shown(Pty) + " set to 1 ms (was 16)",
        "low-latency mode of " + Shown(Pty) + " not switched on (Operation not permitted)"};
    EXPECT_EQ(TakeReports(), said);
    Fake.RefuseSet = 0;
    port->Close();
    EXPECT_TRUE(SetsOf(Pty).empty()) << "nothing to take back";
    EXPECT_EQ(ReadText(Timer), "16");
}

// The ways a link gives its device up: the open fails after the change (settings refused), the device
// does not answer (the next candidate will be tried), the device hangs up while it is held.
TEST_F(SerialLatency, RestoredWhenTheLinkGivesTheDeviceUp) {
    {
        SCOPED_TRACE("settings refused after the change");
        auto link = MakeLink("TTY:" + Pty.DevicePath + ":0");
        EXPECT_FALSE(link->Connect());
        EXPECT_NE(link->LastFailure.Reason.find("settings refused"), std::string::npos)
            << link->LastFailure.Reason;
        ExpectSetAndRestored(Pty, Timer);
    }
    Forget();
    {
        SCOPED_TRACE("no answer to the identification");
        auto link = MakeLink("TTY:" + Pty.DevicePath);
        EXPECT_FALSE(link->Connect());
        ExpectSetAndRestored(Pty, Timer);
    }
    {
        SCOPED_TRACE("the device hangs up");
        auto link = MakeLink("TTY:" + Other.DevicePath);
        link->NoEcho = true; // opened without talking to it
        ASSERT_TRUE(link->Connect());
        EXPECT_EQ(ReadText(OtherTimer), "1");
        Sock->ServeInput(true);
        Other.Master.Reset();
        EXPECT_FALSE(Sock->PumpInput());
        EXPECT_TRUE(link->Broken());
        // Put back as the port was given up, before the link reports.
        ExpectSetAndRestored(Other, OtherTimer);
    }
}

// Whatever stands where the timer should be, only a regular file is read or written: a FIFO (which
// would block a plain open), a link (whose target must not change), a folder.
TEST_F(SerialLatency, ATimerThatIsNoRegularFileIsLeftAlone) {
    struct TCase {
        const char* Name;
        std::function<void(const fs::path& timer, const fs::path& target)> Make;
    };
    const TCase cases[] = {
        {"FIFO", [](const fs::path& timer, const fs::path&) { ASSERT_EQ(::mkfifo(timer.c_str(), 0644), 0); }},
        {"link to a file", [](const fs::path& timer, const fs::path& target) { fs::create_symlink(target, timer); }},
        {"folder", [](const fs::path& timer, const fs::path&) { fs::create_directory(timer); }},
    };
    const fs::path target = fs::path(Scratch.Path()) / "target";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::ofstream(target) << "16\n";
        fs::remove_all(Timer);
        c.Make(Timer, target);
        Forget();
        auto port = MakePort();
        auto connect = std::async(std::launch::async, [&] { return port->Connect(Pty.DevicePath); });
        if (connect.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a blocked open go (a writer meets the reader), so the test ends.
            TVexFd writer(::open(Timer.c_str(), O_WRONLY | O_NONBLOCK));
            TVexFd reader(::open(Timer.c_str(), O_RDONLY | O_NONBLOCK));
            ADD_FAILURE() << "the open of the timer blocked";
        }
        EXPECT_EQ(connect.get(), NoError);
        port->Close();
        EXPECT_EQ(ReadText(target.string()), "16");
        EXPECT_FALSE(fs::exists(TVexSerialLatency::RecordPath(LockDir, Pty.DevicePath)));
        for (const std::string& line : TakeReports())
            EXPECT_EQ(line.find("latency timer"), std::string::npos) << line;
    }
    fs::remove_all(Timer);
}

// The value found is kept beside the lock files while the timer is low, so that a server killed then
// leaves it for the next one, which puts it back at its stop. Only a record of ours counts.
TEST_F(SerialLatency, TheValueFoundSurvivesAKilledHolder) {
    fs::create_directories(LockDir);
    const std::string record = TVexSerialLatency::RecordPath(LockDir, Pty.DevicePath);
    ASSERT_FALSE(record.empty());
    {
        SCOPED_TRACE("held and let go");
        auto port = MakePort();
        ASSERT_EQ(port->Connect(Pty.DevicePath), NoError);
        EXPECT_EQ(ReadText(record), "16 " + Timer);
        struct stat st {};
        ASSERT_EQ(::lstat(record.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u);
        port->Close();
        EXPECT_EQ(ReadText(Timer), "16");
        EXPECT_FALSE(fs::exists(record));
    }
    TakeReports();
    struct TCase {
        const char* Name;
        std::function<void()> Leave; // what a killed holder (or someone else) left in the record's place
        std::string Timer;           // the timer as the next holder finds it
        std::string After;           // the timer after the next holder's stop
    };
    const fs::path elsewhere = fs::path(Scratch.Path()) / "elsewhere";
    auto write = [&](const std::string& text, mode_t mode) {
        fs::remove(record);
        std::ofstream(record) << text;
        ::chmod(record.c_str(), mode);
    };
    const TCase cases[] = {
        {"our record", [&] { write("16 " + Timer + "\n", 0644); }, "1", "16"},
        {"our record of another value", [&] { write("8 " + Timer + "\n", 0600); }, "1", "8"},
        {"a timer set anew since", [&] { write("8 " + Timer + "\n", 0644); }, "12", "12"},
        {"no record", [&] { fs::remove(record); }, "1", "1"},
        {"writable by others", [&] { write("16 " + Timer + "\n", 0666); }, "1", "1"},
        {"of another timer", [&] { write("16 /sys/class/tty/ttyUSB9/device/latency_timer\n", 0644); }, "1", "1"},
        {"not a value", [&] { write("1 " + Timer + "\n", 0644); }, "1", "1"},
        {"cut short", [&] { write("16 " + Timer, 0644); }, "1", "1"},
        {"a link to a record", [&] {
             fs::remove(record);
             std::ofstream(elsewhere) << "16 " << Timer << "\n";
             fs::create_symlink(elsewhere, record);
         }, "1", "1"},
        {"a second name", [&] {
             write("16 " + Timer + "\n", 0644);
             fs::remove(elsewhere);
             fs::create_hard_link(record, elsewhere);
         }, "1", "1"},
        {"a FIFO", [&] {
             fs::remove(record);
             ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
         }, "1", "1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Leave();
        std::ofstream(Timer) << c.Timer << "\n";
        auto port = MakePort();
        ASSERT_EQ(port->Connect(Pty.DevicePath), NoError);
        EXPECT_EQ(ReadText(Timer), "1");
        port->Close();
        EXPECT_EQ(ReadText(Timer), c.After);
        TakeReports();
        fs::remove(record);
        fs::remove(elsewhere);
    }
    if (::geteuid() == 0) {
        SCOPED_TRACE("someone else's record");
        write("16 " + Timer + "\n", 0644);
        ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
        std::ofstream(Timer) << "1\n";
        auto port = MakePort();
        ASSERT_EQ(port->Connect(Pty.DevicePath), NoError);
        port->Close();
        EXPECT_EQ(ReadText(Timer), "1");
        EXPECT_TRUE(fs::exists(record)) << "left alone";
    }
}
