#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/VexThread.h"
#include "discovery/VexLinkSpec.h"
#include "driver/VexQueue.h"
#include "driver/VexSock.h"

class TVexLinkFlash;
class TVexLinkString;
class TVexLinkStringIdent;
class TVexLinkStringVendor;

// Where device output goes while a server relays it: called on whichever thread has the bytes (a
// transport's reader, or the writer of a simulated instrument), one call at a time, in device order.
class IVexLinkSink {
public:
    virtual ~IVexLinkSink() = default;
    virtual void Output(const char* data, size_t size) = 0;
};

// Sees the bytes that cross the device side of a serving link, on the thread that moves them and in
// order: each piece handed to the transport to write (before it is written, so that the answer it
// causes comes after it), and each piece of device output handed to the sink. It must never wait.
class IVexLinkObserver {
public:
    virtual void DeviceWrite(const char* data, size_t size) = 0;
    virtual void DeviceRead(const char* data, size_t size) = 0;

protected:
    ~IVexLinkObserver() = default;
};

// One open instrument connection. Commands go to the transport in the order they were written, each
// whole: queued for the link thread, which checks echoes piece by piece, or, in pass-through mode with
// nothing queued, written at once by the caller. Readers wait (Idle) until queued commands have been sent.
class TVexLink : public TVexThread {
public:
    // Builds the transport of a link; tests hand in fakes, Open uses the table of transports by kind.
    using TSockFactory = std::function<std::unique_ptr<IVexSock>(TVexLink& link)>;

    // A connected link for a valid specification, or none; then failure, when given, says why.
    // traceMask is in force from the start, so the reset and identification at open can be traced.
    // A stop request ends the reset and identification at once, and the open fails.
    static std::unique_ptr<TVexLink> Open(const TVexLinkSpec& spec, uint16_t traceMask = 0,
                                          TVexOpenFailure* failure = nullptr, std::stop_token stop = {});

    explicit TVexLink(const TVexLinkSpec& spec, const TSockFactory& factory = {});
    ~TVexLink() override;

    std::string Name() const; // full text of the specification
    bool Connect();
    void Disconnect();
    void Write(const TVexBytes& command, int32_t depth = 0);
    int32_t Available();
    // Until the transport has received bytes or timeoutMs has passed; whether bytes are waiting.
    bool WaitAvailable(uint32_t timeoutMs);
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs);    // raises EVexLink
    void Receive(TVexBytes& s, int32_t count, int32_t timeoutMs); // never raises; empty on failure
    void Identify(std::string& id, int32_t depth);
    bool Accept(const std::string& id);
    void GetIdent(std::string& s);
    void GetVendor(std::string& s);
    void GetMemo(std::string& s);
    void GetAlias(std::string& s);

    // Device output goes to sink (none: back to the transport's receive queue); what was queued before
    // goes first. Returns once no delivery to the old sink is in progress.
    void SetSink(IVexLinkSink* sink);
    // While a sink is set, a transport that can may leave reading to the caller: it polls
    // InputDescriptor (-1: nothing to poll, the transport reads itself) and calls PumpInput when it is
    // ready. A single thread then relays both ways. Whoever replaces the link wakes that caller.
    int InputDescriptor() const;
    bool PumpInput();
    bool Sinking() const { return FSinking.load(std::memory_order_acquire); }
    // For transports: hands received bytes to the sink, or, without one, to queue(bytes) under the same
    // lock, so that no byte overtakes another while the sink changes.
    template <class TQueueFn> void Deliver(const char* data, size_t size, TQueueFn queue) {
        std::lock_guard guard(FSinkLock);
        if (FSink)
            Hand(data, size);
        else
            queue(data, size);
    }
    // For the null transport, whose output waits inside the simulator: take(sink) runs under the
    // delivery lock with the sink, or with none. An observer sees what the sink gets.
    template <class TTakeFn> void DeliverWith(TTakeFn take) {
        std::lock_guard guard(FSinkLock);
        take(FSink && Observer() ? &FObserved : FSink);
    }
    // Borrowed; set while the link serves and cleared (or the link gone) before the observer goes.
    void SetObserver(IVexLinkObserver* observer) { FObserver.store(observer, std::memory_order_release); }
    IVexLinkObserver* Observer() const { return FObserver.load(std::memory_order_acquire); }

    // Ends every wait of the link and its transport now (an open in progress fails); used by a stop
    // request from outside and by the destructor.
    void Cancel();
    bool Cancelled() const { return FCancel.stop_requested(); }
    // The link can no longer carry bytes: its thread or its transport's reader ended, or the device went
    // away. Reads fail at once with leBroken; the reason is for the operator.
    void SetBroken(const std::string& reason);
    // SetBroken in two steps, for a transport whose readers must find the reason once they fail: the
    // first records it (true when it is the first reason), the second wakes and cancels.
    bool RecordBroken(const std::string& reason);
    void AnnounceBroken();
    bool Broken() const { return FBroken.load(); }
    std::string BrokenReason() const;
    // Until the link is broken or stop is requested; whether it is broken.
    bool WaitBroken(std::stop_token stop);
    const TVexLinkKind Kind;
    const std::unique_ptr<TVexLinkSpec> Spec;
    std::atomic<int32_t> Chunk{128};
    int32_t Timeout = 100;
    double Latency = 0.001;
    std::string DeviceID;
    std::atomic<bool> NoEcho{false};
    // While serving, a simulated device hands its output on no faster than its serial line would.
    std::atomic<bool> PaceOutput{false};
    std::atomic<uint16_t> TraceMask{0};
    const int32_t MaxRead = 131072;
    std::atomic<bool> Opened{false};
    const std::string Terminators = ">U|!rw";
    // Why the last Connect failed; empty after a success.
    TVexOpenFailure LastFailure;

    // After the drain, "!" is repeated (each time after another drain) only while a read of
    // ResetReadBytes fills within ResetQuietMs; a device that keeps that up cannot hold Connect: after
    // this many rounds the identification goes on.
    static constexpr int32_t ResetReadBytes = 300;
    static constexpr int32_t MaxResetRounds = 20;
    // A USB adapter that does not come back for the second attempt is tried this many more rounds, with
    // a pause between them, before Connect gives up.
    static constexpr int32_t MaxReopenRounds = 5;
    static constexpr uint32_t ReopenPauseMs = 100;
    // Before its reset, the link drains what a device still sends (the rest of a block a killed client
    // asked for) until the line has been quiet for ResetQuietMs, at most ResetDrainBytes (four times the
    // largest simulated block) within ResetDrainMs. Set before Connect.
    static constexpr uint32_t ResetQuietMs = 100;
    int64_t ResetDrainBytes = int64_t{64} << 20;
    uint32_t ResetDrainMs = 10000;

protected:
    void Execute() override;

private:
    bool ConnectDevice();
    void CloseTransport();
    struct TDrainBudget;
    // Drains the device's output, then resets it; false when it went on sending past the drain's bounds.
    bool ResetDevice();
    // Drops device output until the line is quiet; false when the budget ran out first.
    bool DrainInput(TDrainBudget& budget);
    // The reasons of a failed identification: from what came back, or after a drain that did not end.
    std::string IdentifyFailure(const std::string& id) const;
    std::string DrainFailure() const;
    void Transmit(const TVexBytes& piece);
    // The next piece of pending: up to Chunk bytes, ending after the first terminator.
    size_t PieceLength(const char* pending, size_t size) const;
    // Pass-through: the whole command now, piece by piece, on the calling thread.
    void TransmitNow(const TVexBytes& command);
    // Appends under the queue's lock, so Idle is never reset without the bytes being there.
    bool Append(const TVexBytes& part);
    // Waits for Idle; raises leBroken once the link is broken or closing.
    void WaitIdle();
    void Serve();

    // Declared first so that it is freed last, after everything that may still use it.
    std::unique_ptr<IVexSock> Sock;
    std::unique_ptr<TVexQueue> Queue;
    std::unique_ptr<TVexEvent> Idle;
    std::unique_ptr<TVexLinkFlash> Flash;
    std::unique_ptr<TVexLinkString> Alias;
    std::unique_ptr<TVexLinkStringIdent> Ident;
    std::unique_ptr<TVexLinkString> Memo;
    std::unique_ptr<TVexLinkStringVendor> Vendor;
    std::mutex WriteLock; // one Write's bytes stay together even when it needs several parts
    // Held while a piece goes to the transport, by the link thread or by a pass-through Write, so that
    // the two never interleave.
    std::mutex TransmitLock;
    std::atomic<bool> Closing{false};
    std::atomic<int32_t> Readers{0};
    std::stop_source FCancel;

    // Output to the sink, seen by the observer first; under FSinkLock.
    void Hand(const char* data, size_t size) {
        if (IVexLinkObserver* observer = Observer()) observer->DeviceRead(data, size);
        FSink->Output(data, size);
    }
    // The sink that DeliverWith hands out while an observer watches.
    struct TObservedSink : IVexLinkSink {
        explicit TObservedSink(TVexLink& link) : Link(link) {}
        void Output(const char* data, size_t size) override { Link.Hand(data, size); }
        TVexLink& Link;
    };

    std::mutex FSinkLock;
    IVexLinkSink* FSink = nullptr; // with FSinkLock
    TObservedSink FObserved{*this};
    std::atomic<IVexLinkObserver*> FObserver{nullptr};
    std::atomic<bool> FSinking{false};

    mutable std::mutex StateLock;
    std::condition_variable_any StateChanged; // broken, or the last reader gone
    std::atomic<bool> FBroken{false};
    std::string FBrokenReason; // with StateLock
};
