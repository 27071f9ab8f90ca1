#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "driver/VexSerialPort.h"
#include "driver/VexStream.h"

// The transport of "TTY:" and "USB:" links: a serial port, read by a TVexStreamTTY.
class TVexSockTTY : public TVexSockStream {
public:
    // The lock directory is a setting so that tests need not touch the system's.
    explicit TVexSockTTY(TVexSockContext& context, const std::string& lockDir = VexDefaultLockDir);
    ~TVexSockTTY() override;
    // The entry of the link's table of transports (system lock directory).
    static std::unique_ptr<IVexSock> Create(TVexSockContext& context) {
        return std::make_unique<TVexSockTTY>(context);
    }

    bool Open() override;
    // Raises leTimeOut when the device took nothing for the port's stall time, leAbort when cancelled,
    // leBroken when the port failed.
    void Write(const TVexBytes& bytes) override;
    // Starts the reader at the first call; waits the link's latency longer than asked.
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override;
    void Close() override;
    void Cancel() override;
    // Serving: the caller's thread reads the port, without a reader thread in between.
    void ServeInput(bool on) override;
    int InputDescriptor() const override;
    bool PumpInput() override;
    TVexOpenFailure OpenFailure() const override { return FFailure; }

    TVexSerialPort& Port() { return *Serial; }

    // Gives the port up from whichever thread met the failure (HangUp: its locks removed, every wait
    // ended), then breaks the link; the port is closed by Close.
    void FailPort(std::error_code error);

private:
    void Deliver(const char* data, size_t size);

    const std::unique_ptr<TVexSerialPort> Serial;
    std::atomic<bool> FServed{false};
    TVexOpenFailure FFailure; // of the last Open, on the opening thread
};

// The serial reader: waits in poll() until the port has input (or a stop), then takes all of it.
class TVexStreamTTY : public TVexStream {
public:
    static constexpr int32_t ReadSize = 16384;

    TVexStreamTTY(TVexSockContext& context, TVexSockTTY& sock);

    TVexSockTTY& Sock;

protected:
    void Execute() override;

private:
    // Fails the port: it is given up (and its lock removed) at once.
    void FailPort(std::error_code error);

    TVexBytes FBuffer;
};
