#pragma once
#include <atomic>
#include <functional>
#include <string>

struct serial_struct;

// The serial-info requests (TIOCGSERIAL, TIOCSSERIAL) of the port: 0 or an errno. A pty has neither, so a
// test replaces this to play an adapter that has them.
using TVexSerialInfoCall = int (*)(int fd, unsigned long request, serial_struct* info);
int VexSystemSerialInfo(int fd, unsigned long request, serial_struct* info);
extern std::atomic<TVexSerialInfoCall> VexSerialInfo;

// The kernel's name of a device under sysfs class/tty: the canonical path without "/dev/", every further
// "/" as "!" ("/dev/pts/3" is "pts!3"). Empty for a path outside /dev, which has no such entry.
std::string VexSysfsTtyName(const std::string& canonical);
// Where sysfs is: the folder VEXMON_SYSFS names (tests), or /sys.
std::string VexSysfsRoot();

// A USB serial adapter holds received bytes for its latency timer (16 ms on common FTDI chips) before it
// hands them over, which costs a real instrument far more per round trip than the relay does. While a
// port holds the device this puts the port in low-latency mode and the adapter's timer at 1 ms, where the
// device supports them, and puts back what it found when the port gives the device up. A device that
// supports neither (a pty, a plain UART) is left as it is, and that is no failure.
//
// The timer value found is also kept in a record file beside the port's lock files, removed when it is
// put back: a server killed while it held the device leaves the record, and the next server that takes
// the device puts that value back at its stop instead of the 1 ms it finds.
class TVexSerialLatency {
public:
    // Process-wide, set at start-up before any port opens: whether ports tune their adapter at all
    // (--keep-latency turns this off), and where they say what they changed (nowhere when empty).
    static std::atomic<bool> Enabled;
    static void SetReport(std::function<void(const std::string&)> report);

    static constexpr int LowTimerMs = 1;

    TVexSerialLatency() = default;
    TVexSerialLatency(const TVexSerialLatency&) = delete;
    TVexSerialLatency& operator=(const TVexSerialLatency&) = delete;

    // For the open device fd, whose canonical path is device; sysfsRoot as VexSysfsRoot gives it, and
    // recordDir the folder of the port's lock files (none: no record).
    void Apply(int fd, const std::string& device, const std::string& sysfsRoot, const std::string& recordDir = {});
    // The record of the timer of device in recordDir ("vexmon-latency.ttyUSB0").
    static std::string RecordPath(const std::string& recordDir, const std::string& device);
    // Puts back what Apply changed, while fd is still open; harmless when nothing was changed. A device
    // that went away meanwhile has nothing to put back, and its errors are ignored.
    void Restore(int fd);
    bool Changed() const { return FFlagSet || !FTimerPath.empty(); }

private:
    void ApplyTimer(const std::string& name, const std::string& sysfsRoot, const std::string& recordDir);
    void ApplyFlag(int fd, const std::string& name);

    bool FFlagSet = false;  // the mode was off, and we switched it on
    std::string FTimerPath; // of the timer we changed; empty when none
    std::string FOldTimer;  // its content before, as the kernel wrote it (without the line break)
    std::string FRecordPath; // the record we wrote; empty when none
};
