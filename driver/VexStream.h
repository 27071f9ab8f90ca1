#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/VexThread.h"
#include "driver/VexQueue.h"
#include "driver/VexSock.h"

// Base of the transports' reader threads: the reader is the only writer of Queue. It reads as soon as
// the device has output, whatever the command side is doing, and hands the bytes to the link's sink
// while a server relays them, or else to Queue. The most-derived constructor starts the thread.
class TVexStream : public TVexThread {
public:
    explicit TVexStream(TVexSockContext& context);
    ~TVexStream() override;

    // Hands bytes to the link's sink, or else to Queue if it has room for them; never waits, so the
    // delivery lock is never held across a wait (SetSink takes it to empty the queue). Bytes the queue
    // had no room for are held back for Resume; whether they went.
    bool Offer(const char* data, size_t size);
    // Hands on what Offer held back, first waiting (with no lock held) for room or a sink; false when a
    // stop or a break of the queue came first. True at once when nothing is held.
    bool Resume();
    bool Holding() const { return !FHeld.empty(); }
    // The port or socket failed for good: reads fail at once, and the link learns why.
    void Fail(const std::string& reason);

    TVexSockContext& Context;
    const std::unique_ptr<TVexQueueTimed> Queue; // capacity Context.MaxRead()

protected:
    // Ends the reader's life: what it held back goes to a sink if there is one by now (a server took the
    // reading over), else it is dropped with the closing transport.
    void HandOnHeld();

private:
    TVexBytes FHeld; // of the reader thread
};

// Base of the transports whose input arrives on a reader thread, created at the first Read.
class TVexSockStream : public TVexSock {
public:
    explicit TVexSockStream(TVexSockContext& context) : TVexSock(context) {}
    ~TVexSockStream() override;

    // 0 until a reader runs.
    int32_t Available() override;
    // Woken by the reader's first queued bytes; without a reader, also by its start or a cancel.
    bool WaitAvailable(uint32_t timeoutMs) override;
    // Aborts the pending or next Read; without a reader nothing.
    void Purge() override;
    // Fails the reads of the current reader and of any made later.
    void Cancel() override;
    // The reader thread, none before the first Read (for diagnostics).
    const TVexStream* Reader() const { return CurrentStream(); }

protected:
    // The reader, or none. Readers of the transport look it up without a lock (Available may run on
    // another thread while the first Read creates it); creating and dropping it happen under
    // FStreamLock. Dropping happens in Close, when no other thread uses the transport.
    TVexStream* CurrentStream() const { return FStreamView.load(std::memory_order_acquire); }
    // The reader, made by make() when there is none yet.
    template <class TMake> TVexStream& UseStream(TMake make) {
        if (TVexStream* stream = CurrentStream()) return *stream;
        std::lock_guard guard(FStreamLock);
        if (!Stream) {
            Stream = make();
            if (FCancelled) Stream->Queue->Break(leAbort);
            FStreamView.store(Stream.get(), std::memory_order_release);
            FStreamChanged.notify_all();
        }
        return *Stream;
    }
    // Stops and frees the reader, if one runs; returns once its thread has ended.
    void StopStream();

private:
    std::mutex FStreamLock;
    std::condition_variable_any FStreamChanged; // a reader started, or a cancel; with FStreamLock
    bool FCancelled = false;                    // with FStreamLock
    std::unique_ptr<TVexStream> Stream;
    std::atomic<TVexStream*> FStreamView{nullptr};
};
