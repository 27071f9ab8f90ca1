#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "base/VexFd.h"
#include "base/VexResult.h"
#include "base/VexThread.h"
#include "discovery/VexTypes.h"
#include "driver/VexSerialError.h"
#include "driver/VexSerialLatency.h"

extern const char* const VexDefaultLockDir; // "/var/lock"

// The file name (no directory) of the UUCP lock of a device: "LCK.." + the path without a leading
// "/dev/", every "/" as "_". Whatever the device name, the result is one plain name that cannot leave
// the lock directory.
std::string VexLockFileName(const std::string& device);

// The SVR4 name of the lock of a device number: "LCK." + major + "." + minor, three digits each (a
// number that needs more digits is written in full). Other serial tools write and check this name too.
std::string VexDeviceLockFileName(dev_t device);

// The canonical path of a device: symbolic links, "." and repeated "/" resolved, so every spelling of one
// device gives one lock name. No error, or that of the failed look-up.
std::error_code VexCanonicalDevice(const std::string& path, std::string& canonical);

// What a file of this type is, for the operator: "a FIFO", "a directory", "a symbolic link", ...
std::string VexFileKindText(mode_t mode);

// The system's device of a port name: "COM" + n (n >= 1, any case) is /dev/ttyS(n-1), anything else
// is taken as written. Empty for "COM0" and names that cannot be a path.
std::string VexSerialDevicePath(const std::string& name);

// Exclusive use of a device among processes that follow the UUCP lock convention: a file in the lock
// directory holding the owner's PID. Removed by Release or the destructor, only while it is still ours.
class TVexLockFile {
public:
    TVexLockFile() = default;
    ~TVexLockFile() { Release(); }
    TVexLockFile(const TVexLockFile&) = delete;
    TVexLockFile& operator=(const TVexLockFile&) = delete;

    // No error on success, seOwned when a running process holds it, seNotALock when the name is taken by
    // anything but a regular file (left alone: it is not ours to remove), else the system's error.
    // Creates the directory when missing; replaces a lock whose process no longer exists.
    std::error_code Acquire(const std::string& lockDir, const std::string& device) {
        return AcquireName(lockDir, VexLockFileName(device));
    }
    // The same for a lock of the given plain file name (no "/").
    std::error_code AcquireName(const std::string& lockDir, const std::string& fileName);
    void Release();
    bool Held() const { return !FPath.empty(); }
    const std::string& Path() const { return FPath; }
    // The process that held the lock when the last Acquire was refused; 0 when not known.
    pid_t Holder() const { return FHolder; }
    // After seNotALock: the path refused and what was found there ("a FIFO", ...); empty otherwise.
    const std::string& TrapPath() const { return FTrapPath; }
    const std::string& TrapKind() const { return FTrapKind; }

private:
    std::string FPath;
    pid_t FHolder = 0;
    std::string FTrapPath;
    std::string FTrapKind;
};

// A blocking serial port. One thread may receive while another sends, with no lock between them.
// Connect and Close belong to the port's owner, who calls them only while no other thread can be inside
// an operation (its reader stopped, its writers out); any thread may Interrupt or HangUp at any time.
// So no thread ever uses a descriptor that was closed, or one that was reused for something else. Every
// operation gives its own error (serial codes or the system's), so a thread checks its call even while
// another thread uses the port.
class TVexSerialPort {
public:
    // A send that cannot hand over any byte for this long gives up with seTxFull (e.g. CTS held low).
    static constexpr int32_t SendStallMs = 1000;

    explicit TVexSerialPort(std::string lockDir = VexDefaultLockDir);
    ~TVexSerialPort();
    TVexSerialPort(const TVexSerialPort&) = delete;
    TVexSerialPort& operator=(const TVexSerialPort&) = delete;

    // Takes the locks of the device's canonical path and of its device number, opens the device, holds
    // it with an advisory flock and the terminal's exclusive mode, raises DTR and RTS where the device
    // has them and discards pending input and output. A port already open is closed first.
    std::error_code Connect(const std::string& name);
    // Raw mode: parity 'N', 'E' or 'O'; any baud rate the driver accepts, also ones without a constant.
    std::error_code Config(uint32_t baud, int dataBits, char parity, int stopBits, bool softwareFlow,
                           bool hardwareFlow);
    // Bytes that can be read at once.
    TVexResult<int32_t> WaitingData();
    // Waits until length bytes are stored or timeoutMs passed (seTimeOut, with the count stored). A
    // device that hung up or vanished gives an errno (EIO when the system reports the hang-up without one).
    TVexResult<int32_t> RecvBuffer(void* buffer, int32_t length, int32_t timeoutMs);
    // Receives what the device sends while a send waits for room (see SendString).
    using TInputFn = std::function<void(const char* data, size_t size)>;
    // Sends all of data. While the device takes no more, its input is read and given to onInput (when
    // set), so a device that waits for its output to be taken is never left waiting by the sender.
    std::error_code SendString(const TVexBytes& data, const TInputFn& onInput = {});
    // For a caller's own poll(): the open port (readable: input or a hang-up); -1 while closed.
    int PollDescriptor() const;
    // Waits until input is waiting or the port hung up (no error), Interrupt came (seWoken) or timeoutMs
    // (< 0: no limit) passed (seTimeOut).
    // stop, when given, ends the wait like Interrupt (seWoken) but for this caller only.
    std::error_code WaitReadable(int32_t timeoutMs, const TVexWake* stop = nullptr);
    // What one read gives at once, never waiting: 0 bytes on a quiet line, EIO on a hung-up one.
    TVexResult<int32_t> ReadSome(void* buffer, int32_t length);
    // Ends every wait of RecvBuffer, SendString and WaitReadable, now and until the next Connect, so a
    // stop reaches a thread that waits for a device that stopped reading or sending.
    void Interrupt();
    // Gives the device up from any thread, while others may still be inside an operation: every wait
    // ends (as with Interrupt), every later operation finds the port not open, and the device is free
    // for others at once (DTR and RTS dropped, the adapter's latency put back, exclusive mode, flock and
    // locks released). Returns once that is done, also when another thread did it. The descriptor stays
    // open, unused, until Close, so no other thread can meet it closed or reused.
    void HangUp();
    // Hangs up, then closes the descriptor. Harmless when closed. Only the owner, with no other thread
    // inside (see the class).
    void Close();

    bool IsOpen() const;
    // Path of the open device, empty when closed.
    std::string Device() const;
    const std::string& LockDir() const { return FLockDir; }
    const std::string& LockPath() const { return FLock.Path(); }
    // The lock named by the device number, empty when closed.
    const std::string& NumberLockPath() const { return FNumberLock.Path(); }
    // Why the last Connect or Config failed, in the operator's words (empty after a success).
    std::string Failure() const;

    // Set before Connect: whether the port tunes the adapter's latency while it holds the device (see
    // TVexSerialLatency), and where sysfs is.
    bool LowLatency = TVexSerialLatency::Enabled;
    std::string SysfsRoot = VexSysfsRoot();

private:
    // Of Connect and Config: keeps the operator's words for Failure.
    std::error_code Done(std::error_code error);
    // Open and not given up: the operations may use FFd.
    bool Usable() const { return FState.load(std::memory_order_acquire) == psOpen; }

    enum TState : int { psClosed, psOpen, psHangingUp, psHungUp };

    const std::string FLockDir;
    // Set by Connect, then read by every operation; HangUp moves it on once, and only Close back.
    std::atomic<int> FState{psClosed};
    TVexFd FFd; // written by Connect and Close only
    TVexWake FWake;
    // Taken by Connect, given back by whichever thread hangs up (FState orders it before the others).
    TVexLockFile FLock;
    TVexLockFile FNumberLock;
    TVexSerialLatency FLatency; // what was changed on the adapter, put back by HangUp
    std::string FDevice;
    // Of the last Connect or Config, for Failure: the process that holds the device (0: none known),
    // and what the error concerns when it is not the device itself (the lock directory, the settings).
    pid_t FHolder = 0;
    std::string FFailureContext;
    std::string FFailure;
};

// Sets any baud rate through termios2 (BOTHER). Kept apart because the kernel's termios2 header cannot
// be included with <termios.h>.
std::error_code VexSetSerialBaud(int fd, uint32_t baud);
// The output rate the driver holds, through termios2.
std::error_code VexGetSerialBaud(int fd, uint32_t& baud);
