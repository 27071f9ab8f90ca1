#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/VexThread.h"
#include "driver/VexUdpSocket.h"

class TVexConManFile;
class TVexLink;

namespace VexServer {

// Product identity shown by the start banner.
inline constexpr const char* ProductName = "Vexmon Server";
inline constexpr const char* ProductVersion = "1.1";
inline constexpr const char* ProductBuild = "HX41PRQD";
// Where the last line of the no-device report sends the operator.
// The README travels with the program (installed under share/doc), so it is the one address that always
// exists.
inline constexpr const char* TroubleshootingAddress = "README.md, section \"Troubleshooting\"";

// The settings of a server component; Open binds the port to a device.
class TVexServer {
public:
    virtual ~TVexServer() = default;
    TVexServer(const TVexServer&) = delete;
    TVexServer& operator=(const TVexServer&) = delete;

    virtual bool Open() = 0;

    int32_t Count = 1;
    // What made the last Open fail, in one line for the operator; empty after a success.
    std::string Failure;
    std::string Port = "16385";
    std::string ProbeFile = "vexserve.prb";
    uint32_t Latency = 8;
    uint32_t Verbose = 0;

protected:
    TVexServer() = default;
};

class TVexReply;
class TVexCommand;

// Relays between one UDP port and one device link through two threads. Latency and Verbose must be
// set before Open; the relay threads only read them.
class TVexServe : public TVexServer {
public:
    TVexServe();
    ~TVexServe() override;

    bool Open() override;
    TVexLink& Link() const;
    void StopThreads();

    std::unique_ptr<TVexUdpSocket> Socket;
    std::unique_ptr<TVexConManFile> ConMan;
    std::unique_ptr<TVexReply> Upstream;
    std::unique_ptr<TVexCommand> Downstream;
    // The address last reported as a new client: used by the downstream thread only.
    uint32_t ClientAddress = 0;
    const uint8_t HeaderId = 0;
    std::atomic<uint8_t> Tag{0};
    std::atomic<uint8_t> Sequence{0};
    std::atomic<int32_t> PollSleep{1};

private:
    void ReportNoDevice() const;
    // With -v: what the probe file load left out and why each candidate did not open.
    void ReportCandidates() const;
    // The one-line failure for no device at all.
    std::string NoDeviceFailure() const;
};

// Base of the two relay threads: knows the server it works for.
class TVexStream : public TVexThread {
public:
    explicit TVexStream(TVexServe& server) : Server(server) {}

protected:
    TVexServe& Server;
};

// Device output to the client that sent the last datagram.
class TVexReply : public TVexStream {
public:
    static constexpr size_t MaxData = 64;
    explicit TVexReply(TVexServe& server);
    ~TVexReply() override;

protected:
    void Execute() override;

private:
    std::array<char, 4 + MaxData> FBuffer{};
};

// Client datagrams to the device.
class TVexCommand : public TVexStream {
public:
    explicit TVexCommand(TVexServe& server);
    ~TVexCommand() override;

protected:
    void Execute() override;
};

} // namespace VexServer
