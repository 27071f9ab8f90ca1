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
#include "driver/VexLink.h"
#include "driver/VexTrace.h"
#include "driver/VexUdpSocket.h"
#include "server/VexAccess.h"
#include "server/VexAdmission.h"
#include "server/VexExclusive.h"
#include "server/VexGroupListener.h"
#include "server/VexReplyDestinations.h"
#include "server/VexServeSettings.h"
#include "server/VexStaleRequests.h"
#include "server/VexStatistics.h"
#include "server/VexTcpEndpoint.h"

namespace VexServer {

// What the relay needs of the search for a device, on the upstream thread: a device to serve when
// there is none at the start, and another once the one it served broke. Each is true once a device
// serves, false when stop came first.
class IVexDeviceFinder {
public:
    virtual bool Search(std::stop_token stop) = 0;
    virtual bool Recover(std::stop_token stop) = 0;

protected:
    ~IVexDeviceFinder() = default;
};

class TVexReply;
class TVexCommand;

// The relay between the UDP port (and the TCP endpoints) and the device link that serves: its sockets,
// the admission of requests, where replies go, the reply header, and the two relay threads. The
// downstream thread writes each client datagram to the device itself; device output is sent by
// whichever thread has it (the link's sink, TVexReply), and the upstream thread watches the link.
class TVexRelay {
public:
    // Room for a few hundred requests (the system doubles it for its bookkeeping); requests do not come
    // in bursts as a UDP link's replies do, and whatever waited longer than the stale bound is dropped
    // anyway.
    static constexpr int ReceiveBufferBytes = 256 << 10;

    // Both borrowed: they outlive the relay.
    TVexRelay(TVexServeSettings& settings, TVexStatistics& statistics);
    ~TVexRelay();
    TVexRelay(const TVexRelay&) = delete;
    TVexRelay& operator=(const TVexRelay&) = delete;

    // The start, step by step on the opening thread; false with failure saying why.
    // Before the probe, which may take long: a trace that cannot be written fails the start at once.
    bool CheckTrace(std::string& failure) const;
    // Binds the UDP port, creates the trace file, sets up the admission chain and the group.
    bool Bind(std::string& failure);
    // Makes and binds the TCP, RFC 2217 and observe ports the settings ask for; the line of found is
    // what an RFC 2217 client hears as its settings.
    bool OpenEndpoints(const TVexLink* found, std::string& failure);
    // Starts the relay threads on found, or with none (-w) lets the upstream thread look for one.
    void Start(TVexLink* found, IVexDeviceFinder& finder);
    // Stops every thread the relay started; the endpoints stay for the sink until Close.
    void StopThreads();
    // Frees the threads, the endpoints and the socket: before the links go, after StopThreads.
    void Close();

    // A device the search found starts serving: what the verbose level and the settings ask of it, this
    // relay's sink, and the downstream thread polls it.
    void Serve(TVexLink& link);
    // The link that broke, or none: once nobody writes to it any more and it has no sink, for the search
    // to close. The downstream thread must be woken once it is closed (WakeDownstream).
    TVexLink* Withdraw();
    void WakeDownstream();

    // The link that serves now, or none while the device is being looked for again. Only the upstream
    // thread replaces it (and the opening thread before the relay threads start).
    TVexLink* ActiveLink() const { return FActive.load(); }
    // A relay thread's use of the active link (the downstream thread's, and the endpoint thread's for a
    // TCP holder), with no lock: it is inside from before it looks the link up until after its last call
    // on it, and never waits here. Withdraw clears the link and then waits until no thread is inside, so
    // the link it gives up is used by nobody. Not nested within one thread.
    class TLinkUse {
    public:
        explicit TLinkUse(const TVexRelay& relay) : FRelay(relay) {
            // Marked before the look-up, and both sequentially consistent: either Withdraw's wait sees
            // this thread inside, or this look-up sees the link already cleared.
            FRelay.FInside.fetch_add(1);
            FLink = FRelay.FActive.load();
        }
        ~TLinkUse() {
            FRelay.FInside.fetch_sub(1);
            FRelay.FInside.notify_all(); // no system call unless Withdraw waits
        }
        TLinkUse(const TLinkUse&) = delete;
        TLinkUse& operator=(const TLinkUse&) = delete;
        TVexLink* Link() const { return FLink; }

    private:
        const TVexRelay& FRelay;
        TVexLink* FLink = nullptr;
    };

    // The holder as the statistics line gives it: "off" without -x, "none" while nobody holds it.
    std::string HolderText() const;

    std::unique_ptr<TVexUdpSocket> Socket;
    std::unique_ptr<TVexReply> Upstream;
    std::unique_ptr<TVexCommand> Downstream;
    // Whom the relay serves (-a), and who holds the instrument with -x: filters of the admission, set
    // from the command line before Open.
    TVexAccess Access;
    TVexExclusive Exclusive;
    // The address last reported as a new client: used by the downstream thread only.
    TVexAddress ClientAddress;
    const uint8_t HeaderId = 0;
    std::atomic<uint8_t> Tag{0};
    std::atomic<uint8_t> Sequence{0};

private:
    friend class TVexReply;
    friend class TVexCommand;

    // Trace mask, pass-through, trace and pace for a link that starts serving.
    void Prepare(TVexLink& link);
    // With -m: joins the group, saying where (with -v) or why not (always).
    void JoinGroup();
    std::string GroupText() const;
    void SayGroup() const;
    // With -m, on the downstream thread once the interfaces changed: joins the group where it now can,
    // and says where it answers (with -v) when that changed.
    void FollowInterfaces();
    // The TCP holder's bytes, for the device (on the endpoint thread).
    void StreamCommand(const char* data, size_t size);
    // Writes a command to link; false when the link could not take it (counted, and said with -v).
    bool WriteCommand(TVexLink& link, const char* data, size_t size);
    // Start-up order: the upstream thread says it runs, then waits until Start has made the relay whole.
    void UpstreamStarted();
    bool WaitRelaying(std::stop_token stop);
    template <class TPredicate> bool WaitStart(TPredicate done, std::stop_token stop);

    TVexServeSettings& FSettings;
    TVexStatistics& FStatistics;
    IVexDeviceFinder* FFinder = nullptr; // set by Start, for the upstream thread
    // With Multicast: the group membership, and the socket that receives the group when Socket cannot.
    TVexGroupListener FGroup;
    // Only with --trace; it outlives the socket and the links, which call it.
    std::unique_ptr<TVexTrace> FTrace;
    // Where the socket is bound, set before the relay threads start: the trace's end of a datagram whose
    // local address the receive did not tell.
    TVexEndpoint FBound;
    // With a TCP, RFC 2217 or observe port: their thread and their connections. Outlives the sink, which
    // hands it the device's output.
    std::unique_ptr<TVexEndpoints> FEndpoints;
    // Requests that waited too long, and a TCP connection that holds the instrument: filters of the
    // admission, beside Access and Exclusive, which outlive the relay threads.
    TVexStaleRequests FStaleRequests;
    TVexStreamHold FStreamHold;
    // Every datagram received passes this chain (stale, then -a, then a TCP holder, then -x) before it
    // may change the tag, the sequence number or where replies go. Set up by Bind.
    TVexAdmission FAdmission{FStatistics};
    // Where replies go: the most recent admitted sender.
    TVexReplyDestinations FReplies;

    std::atomic<TVexLink*> FActive{nullptr};
    mutable std::atomic<int> FInside{0}; // how many threads are in a TLinkUse
    std::mutex FStartLock;
    std::condition_variable_any FStartChanged;
    bool FUpstreamStarted = false; // with FStartLock
    bool FRelaying = false;        // with FStartLock
};

// Base of the two relay threads: knows the relay it works for.
class TVexStream : public TVexThread {
public:
    explicit TVexStream(TVexRelay& server) : Server(server) {}

protected:
    TVexRelay& Server;
};

// Device output to the client that sent the last datagram, in replies of at most 64 bytes: the link
// calls Output on the thread that has the bytes. The thread itself waits for the link to break, and
// has the device looked for again.
class TVexReply : public TVexStream, public IVexLinkSink {
public:
    static constexpr size_t MaxData = 64;
    explicit TVexReply(TVexRelay& server);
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

    explicit TVexCommand(TVexRelay& server);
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

    TVexWake FWake;             // a stop, or a new link to poll
    TVexDropCount FServerDrops; // of the server socket
    TVexDropCount FGroupDrops;  // of the group socket (-m -b)
    TVexEndpoint FClient;       // the last client told to the statistics
    std::vector<char> FDatagram = std::vector<char>(65536);
};

} // namespace VexServer
