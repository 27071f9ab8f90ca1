#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class IVexSock;

// Where device output goes while a server relays it: called on whichever thread has the bytes (a
// transport's reader, or the writer of a simulated instrument), one call at a time, in device order.
class IVexLinkSink {
public:
    virtual ~IVexLinkSink() = default;
    virtual void Output(const char* data, size_t size) = 0;
    // Device output was lost before the link could take it: the system dropped datagrams of a UDP link's
    // remote at the link's full socket buffer. Called like Output.
    virtual void Lost(uint64_t /*datagrams*/) {}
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

// Hands a link's device output to its sink, one delivery at a time and in device order, shown to the
// observer first; without a sink the transport keeps the bytes itself.
class TVexLinkOutput {
public:
    TVexLinkOutput() = default;
    TVexLinkOutput(const TVexLinkOutput&) = delete;
    TVexLinkOutput& operator=(const TVexLinkOutput&) = delete;

    // Device output goes to sink (none: back to sock's receive queue); what sock received before goes
    // first. Returns once no delivery to the old sink is in progress.
    void SetSink(IVexLinkSink* sink, IVexSock* sock);
    bool Sinking() const { return FSinking.load(std::memory_order_acquire); }
    // Hands received bytes to the sink, or, without one, to queue(bytes) under the same lock, so that no
    // byte overtakes another while the sink changes.
    template <class TQueueFn> void Deliver(const char* data, size_t size, TQueueFn queue) {
        std::lock_guard guard(FSinkLock);
        if (FSink)
            Hand(data, size);
        else
            queue(data, size);
    }
    // For output that waits inside a simulator: take(sink) runs under the delivery lock with the sink, or
    // with none. An observer sees what the sink gets.
    template <class TTakeFn> void DeliverWith(TTakeFn take) {
        std::lock_guard guard(FSinkLock);
        take(FSink && Observer() ? &FObserved : FSink);
    }
    // Tells the sink, if there is one, that output was lost (IVexLinkSink::Lost).
    void Lost(uint64_t datagrams) {
        std::lock_guard guard(FSinkLock);
        if (FSink) FSink->Lost(datagrams);
    }
    // Borrowed; set while the link serves and cleared (or the link gone) before the observer goes.
    void SetObserver(IVexLinkObserver* observer) { FObserver.store(observer, std::memory_order_release); }
    IVexLinkObserver* Observer() const { return FObserver.load(std::memory_order_acquire); }

private:
    // Output to the sink, seen by the observer first; under FSinkLock.
    void Hand(const char* data, size_t size) {
        if (IVexLinkObserver* observer = Observer()) observer->DeviceRead(data, size);
        FSink->Output(data, size);
    }
    // The sink that DeliverWith hands out while an observer watches.
    struct TObservedSink : IVexLinkSink {
        explicit TObservedSink(TVexLinkOutput& output) : Owner(output) {}
        void Output(const char* data, size_t size) override { Owner.Hand(data, size); }
        TVexLinkOutput& Owner;
    };

    std::mutex FSinkLock;
    IVexLinkSink* FSink = nullptr; // with FSinkLock
    TObservedSink FObserved{*this};
    std::atomic<IVexLinkObserver*> FObserver{nullptr};
    std::atomic<bool> FSinking{false};
};
