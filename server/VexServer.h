#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "driver/VexLink.h"
#include "driver/VexThread.h"
#include "driver/VexUdpSocket.h"
#include "server/VexAccess.h"
#include "server/VexDeviceWatch.h"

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

    // A stop request ends the probe at once; Open then fails.
    virtual bool Open(std::stop_token stop = {}) = 0;

    int32_t Count = 1;
    // What made the last Open fail, in one line for the operator; empty after a success.
    std::string Failure;
    std::string Port = "16385";
    // The local IPv4 address the UDP socket binds to; "0.0.0.0" is all of them.
    std::string BindAddress = "0.0.0.0";
    std::string ProbeFile = "vexserve.prb";
    uint32_t Latency = 8;
    uint32_t Verbose = 0;
    // -w: with no device at start, serve the port and look for the device as after losing one, instead
    // of failing.
    bool Wait = false;

protected:
    TVexServer() = default;
};

class TVexReply;
class TVexCommand;

// Relays between one UDP port and one device link. The downstream thread writes each client datagram
// to the device itself; device output is sent to the client by whichever thread has it (the link's
// sink, TVexReply), and the upstream thread watches the link. Latency and Verbose must be set before
// Open; the relay threads only read them.
class TVexServe : public TVexServer {
public:
    // Large enough for a few hundred maximal client datagrams in a burst.
    static constexpr int ReceiveBufferBytes = 4 << 20;

    TVexServe();
    ~TVexServe() override;

    bool Open(std::stop_token stop = {}) override;
    TVexLink& Link() const;
    void StopThreads();
    // The link that serves now, or none while the device is being looked for again. Valid while the
    // caller holds LinkUse shared.
    TVexLink* ActiveLink() const { return FActive.load(); }
    // After the link broke: gives the device (and its lock) up, runs the probe again with a back-off
    // of 1 s doubling to 10 s until a candidate opens, and serves that. False when stop came first.
    bool Recover(std::stop_token stop);
    // Looks for a device until one opens and serves it (true), or until stop (false): the probe file read
    // afresh each time, after the back-off or as soon as a place where a serial candidate would appear
    // changes. again: the device was served before (said so in the line that names it).
    bool Search(std::stop_token stop, bool again);

    static constexpr uint32_t FirstRetryMs = 1000;
    static constexpr uint32_t LastRetryMs = 10000;
    // The back-off in force: FirstRetryMs and LastRetryMs, or for tests "FIRST,MAX" from the environment
    // variable VEXMON_TEST_BACKOFF_MS.
    uint32_t RetryFirstMs = FirstRetryMs;
    uint32_t RetryLastMs = LastRetryMs;
    // Shared by a thread that writes to the active link, exclusive while it is replaced.
    std::shared_mutex LinkUse;

    std::unique_ptr<TVexUdpSocket> Socket;
    std::unique_ptr<TVexConManFile> ConMan;
    std::unique_ptr<TVexReply> Upstream;
    std::unique_ptr<TVexCommand> Downstream;
    // Whom the relay serves; the socket asks it for every datagram, so it outlives the socket's use.
    TVexAccess Access;
    // The address last reported as a new client: used by the downstream thread only.
    uint32_t ClientAddress = 0;
    const uint8_t HeaderId = 0;
    std::atomic<uint8_t> Tag{0};
    std::atomic<uint8_t> Sequence{0};

private:
    void ReportNoDevice() const;
    // Trace mask and pass-through for a link that starts serving; Attach adds the sink and makes it the
    // active link.
    void Prepare(TVexLink& link);
    void Attach(TVexLink& link);

    std::atomic<TVexLink*> FActive{nullptr};
    // Used by whichever thread looks for the device: the main thread in Open, then the upstream thread.
    std::unique_ptr<TVexDeviceWatch> FWatch;
    TVexDeviceWatch& DeviceWatch();
    // "no device yet (...)": the line of a server that waits for its device.
    std::string WaitingLine() const;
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

// Device output to the client that sent the last datagram, in replies of at most 64 bytes: the link
// calls Output on the thread that has the bytes. The thread itself waits for the link to break, and
// reports it.
class TVexReply : public TVexStream, public IVexLinkSink {
public:
    static constexpr size_t MaxData = 64;
    explicit TVexReply(TVexServe& server);
    ~TVexReply() override;

    void Output(const char* data, size_t size) override;

protected:
    void Execute() override;

private:
    // Calls of Output come one at a time: one batch of reply heads, reused.
    std::array<std::array<char, 4>, TVexUdpSocket::MaxBatch> FHeads{};
    std::array<TVexUdpSocket::TDatagram, TVexUdpSocket::MaxBatch> FBatch{};
};

// Client datagrams to the device; for a serial device also the device's output to the client.
class TVexCommand : public TVexStream {
public:
    explicit TVexCommand(TVexServe& server);
    ~TVexCommand() override;

    // Looks at the active link again (it changed, or now leaves its reading to this thread).
    void Wake() { FWake.Signal(); }

protected:
    void Execute() override;

private:
    void Relay(const char* datagram, int32_t size);

    TVexWake FWake; // a stop, or a new link to poll
};

} // namespace VexServer
