#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/VexThread.h"
#include "base/VexVersion.h"
#include "driver/VexLink.h"
#include "driver/VexTrace.h"
#include "driver/VexUdpSocket.h"
#include "server/VexAccess.h"
#include "server/VexAdmission.h"
#include "server/VexGroupListener.h"
#include "server/VexExclusive.h"
#include "server/VexReplyDestinations.h"
#include "server/VexStatistics.h"
#include "server/VexStaleRequests.h"
#include "server/VexDeviceWatch.h"
#include "server/VexTcpEndpoint.h"

class TVexConManFile;
class TVexLink;

namespace VexServer {

// Product identity shown by the start banner.
inline constexpr const char* ProductName = "Vexmon Server";
inline constexpr const char* ProductVersion = VEX_PROJECT_VERSION;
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
    // The local address the UDP socket binds to: "0.0.0.0" is all IPv4 addresses, "::" all addresses
    // of both families, another address that one alone.
    std::string BindAddress = "0.0.0.0";
    std::string ProbeFile = "vexserve.prb";
    uint32_t Latency = 8;
    uint32_t Verbose = 0;
    // A pcapng file of both sides of the relay, made by Open; empty: no trace.
    std::string TracePath;
    // Also answer requests sent to the multicast group, on the port and the interfaces listened on.
    bool Multicast = false;
    // A simulated device hands its output over no faster than the serial line of a real one would.
    bool Pace = false;
    // The raw TCP endpoint, the RFC 2217 endpoint and the observe port: a port number each, empty while
    // it is off.
    std::string TcpPort;
    std::string Rfc2217Port;
    std::string ObservePort;
    // Observers at most, on the observe port and among the TCP connections each.
    uint32_t Observers = 8;
    // -w: with no device at start, serve the port and look for the device as after losing one, instead
    // of failing.
    bool Wait = false;
    // --http: the status pages name the device's identity records too.
    bool StatusPages = false;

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
    // Room for a few hundred requests (the system doubles it for its bookkeeping); requests do not come
    // in bursts as a UDP link's replies do, and whatever waited longer than StaleRequests.BoundMs is
    // dropped anyway.
    static constexpr int ReceiveBufferBytes = 256 << 10;

    TVexServe();
    ~TVexServe() override;

    bool Open(std::stop_token stop = {}) override;
    TVexLink& Link() const;
    void StopThreads();
    // The link that serves now, or none while the device is being looked for again. Only the upstream
    // thread replaces it (and main before the relay threads start), so it is valid there; the downstream
    // thread uses it within a TLinkUse.
    TVexLink* ActiveLink() const { return FActive.load(); }
    // A relay thread's use of the active link (the downstream thread's, and the endpoint thread's for a
    // TCP holder), with no lock: it is inside from before it looks the link up until after its last call
    // on it, and never waits here. Recover clears the link and then waits until no thread is inside, so
    // the link it frees is used by nobody. Not nested within one thread.
    class TLinkUse {
    public:
        explicit TLinkUse(TVexServe& server) : FServer(server) {
            // Marked before the look-up, and both sequentially consistent: either Recover's wait sees this
            // thread inside, or this look-up sees the link already cleared.
            FServer.FInside.fetch_add(1);
            FLink = FServer.FActive.load();
        }
        ~TLinkUse() {
            FServer.FInside.fetch_sub(1);
            FServer.FInside.notify_all(); // no system call unless Recover waits
        }
        TLinkUse(const TLinkUse&) = delete;
        TLinkUse& operator=(const TLinkUse&) = delete;
        TVexLink* Link() const { return FLink; }

    private:
        TVexServe& FServer;
        TVexLink* FLink = nullptr;
    };
    // After the link broke: gives the device (and its lock) up, runs the probe again with a back-off
    // of 1 s doubling to 10 s until a candidate opens, and serves that. False when stop came first.
    bool Recover(std::stop_token stop);
    // "Server: statistics name=value ...": from any thread at any moment (start-up and stop included),
    // as it reads only the statistics and the holder.
    std::string StatisticsLine() const;
    // The holder as the statistics line gives it: "off" without -x, "none" while nobody holds it.
    std::string HolderText() const;

    // Looks for a device until one opens and serves it (true), or until stop (false): the probe file read
    // afresh each time, after the back-off or as soon as a place where a serial candidate would appear
    // changes. again: the device was served before (said so in the line that names it).
    // refused: the link broke as its remote refused; the first wait is then as short as after a round
    // of refusals.
    bool Search(std::stop_token stop, bool again, bool refused = false);

    static constexpr uint32_t FirstRetryMs = 1000;
    static constexpr uint32_t LastRetryMs = 10000;
    // The back-off in force: the two above, unless the test-only environment variable
    // VEXMON_TEST_BACKOFF_MS=FIRST,MAX (milliseconds, 0 < FIRST <= MAX) shortens it.
    uint32_t RetryFirstMs = FirstRetryMs;
    uint32_t RetryLastMs = LastRetryMs;
    // After a round in which the only remotes tried refused (and the other candidates were missing
    // devices, which the watch sees arrive), the next round comes after this at most: a refusal costs
    // the remote one datagram, and a server started there is served again within a second.
    static constexpr uint32_t RefusedRetryMs = 500;
    std::unique_ptr<TVexUdpSocket> Socket;
    // With Multicast: the group membership, and the socket that receives the group when Socket cannot.
    TVexGroupListener Group;
    std::unique_ptr<TVexConManFile> ConMan;
    std::unique_ptr<TVexReply> Upstream;
    std::unique_ptr<TVexCommand> Downstream;
    // With a TCP, RFC 2217 or observe port: their thread and their connections. Outlives the sink, which
    // hands it the device's output.
    std::unique_ptr<TVexEndpoints> Endpoints;
    // Exists from construction and is never replaced, so any thread may read it at any time.
    TVexStatistics Statistics;
    // Whom the relay serves (-a), requests that waited too long, and who holds the instrument with -x:
    // the filters of Admission, which outlive the relay threads.
    TVexAccess Access;
    TVexExclusive Exclusive;
    TVexStaleRequests StaleRequests;
    // Refuses every datagram while a TCP connection holds the instrument.
    TVexStreamHold StreamHold;
    // Every datagram received passes this chain (stale, then -a, then -x) before it may change the tag,
    // the sequence number or where replies go. Set up by Open, before the relay threads start.
    TVexAdmission Admission{Statistics};
    // Where replies go: the most recent admitted sender, and any extra destinations.
    TVexReplyDestinations Replies;
    // Requests dropped because they waited longer than StaleRequests.BoundMs, since the start.
    uint64_t StaleDropped() const { return StaleRequests.Dropped(); }
    // The address last reported as a new client: used by the downstream thread only.
    TVexAddress ClientAddress;
    const uint8_t HeaderId = 0;
    std::atomic<uint8_t> Tag{0};
    std::atomic<uint8_t> Sequence{0};
    // Only with --trace; it outlives the socket and the links, which call it (the destructor frees
    // those first).
    std::unique_ptr<TVexTrace> Trace;
    // Where the socket is bound, set before the relay threads start: the trace's end of a datagram whose
    // local address the receive did not tell.
    TVexEndpoint Bound;

    // Start-up order: the upstream thread says it runs, then waits until Open has made the relay whole.
    void UpstreamStarted();
    bool WaitRelaying(std::stop_token stop);

private:
    template <class TPredicate> bool WaitStart(TPredicate done, std::stop_token stop);
    void ReportNoDevice() const;
    // With -m: joins the group, saying where (with -v) or why not (always).
    void JoinGroup();
    std::string GroupText() const;
    void SayGroup() const;

public:
    // With -m, on the downstream thread once the interfaces changed: joins the group where it now can,
    // and says where it answers (with -v) when that changed.
    void FollowInterfaces();

private:
    // A multicast link that starts serving: says which instrument it found where, and remembers it,
    // so that the search after a loss takes only that one.
    void NoteFound(TVexLink& link);
    std::vector<std::pair<std::string, TVexDeviceIdentity>> FFound; // used by whichever thread searches
    // Trace mask and pass-through for a link that starts serving; Attach adds the sink and makes it the
    // active link.
    void Prepare(TVexLink& link);
    void Attach(TVexLink& link);

    // Makes and binds the endpoints the settings ask for; false (and Failure) when one cannot be bound.
    bool OpenEndpoints(const TVexLink* found);
    // The TCP holder's bytes, for the device.
    void StreamCommand(const char* data, size_t size);
    // Whether a client at this address is served (-a).
    bool Admits(const TVexAddress& address);

    // Until every use of the link the downstream thread has begun is over.
    void AwaitLinkUnused();

    std::atomic<TVexLink*> FActive{nullptr};
    std::atomic<int> FInside{0}; // how many threads are in a TLinkUse
    std::mutex FStartLock;
    std::condition_variable_any FStartChanged;
    bool FUpstreamStarted = false; // with FStartLock
    bool FRelaying = false;        // with FStartLock
    // Used by whichever thread looks for the device: the main thread in Open, then the upstream thread.
    std::unique_ptr<TVexDeviceWatch> FWatch;
    TVexDeviceWatch& DeviceWatch();
    // "no device yet (...)": the line of a server that waits for its device.
    std::string WaitingLine() const;
    // With -v: what the probe file load left out and why each candidate did not open.
    void ReportCandidates() const;
    // The one-line failure for no device at all.
    std::string NoDeviceFailure() const;
    // What the link's memory says the device is: read while the link still checks its echo.
    std::vector<std::string> IdentityOf(TVexLink& link) const;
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
    void Lost(uint64_t datagrams) override;

protected:
    void Execute() override;

private:
    // The first count replies of the batch, as they are about to leave along route.
    void TraceReplies(TVexTrace& trace, const TVexRoute& route, size_t count) const;

    // Calls of Output come one at a time: one batch of reply heads, reused.
    std::array<std::array<char, 4>, TVexUdpSocket::MaxBatch> FHeads{};
    std::array<TVexUdpSocket::TDatagram, TVexUdpSocket::MaxBatch> FBatch{};
};

// Client datagrams to the device; for a serial device also the device's output to the client.
class TVexCommand : public TVexStream {
public:
    // At most this many datagrams are taken from one socket between two looks at the stop wake and the
    // device's input, whether they are relayed or refused: a flood delays neither a stop nor the answer
    // that the device is sending meanwhile.
    static constexpr int MaxDatagramsPerWake = 32;

    explicit TVexCommand(TVexServe& server);
    ~TVexCommand() override;

    // Looks at the active link again (it changed, or now leaves its reading to this thread).
    void Wake() { FWake.Signal(); }

protected:
    void Execute() override;

private:
    // Takes datagrams that are there from one socket through the admission chain, until one was
    // relayed, none is left or MaxDatagramsPerWake were taken.
    void Drain(TVexUdpSocket& from);
    void Relay(const TVexRoute& route, const char* datagram, int32_t size);
    // Relay, recording the request in the trace first when there is one.
    void TracedRelay(const TVexReceived& about, const char* datagram, int32_t size);
    // Says with -v how many requests were dropped as stale, once a burst is over.
    void ReportStale();
    // Counts the requests the system dropped at from's full buffer, and says them with -v, once a burst
    // is over. They reached the socket: datagrams_in counts them too.
    void ReportOverflow(TVexUdpSocket& from);
    // The device's output that is ready, when the link leaves its reading to this thread.
    void Pump(TVexLink* link);

    TVexWake FWake;       // a stop, or a new link to poll
    TVexDropCount FServerDrops; // of the server socket
    TVexDropCount FGroupDrops;  // of the group socket (-m -b)
    TVexEndpoint FClient; // the last client told to the statistics
    std::vector<char> FDatagram = std::vector<char>(65536);
};

} // namespace VexServer
