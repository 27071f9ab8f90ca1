#include "driver/VexStream.h"

#include <algorithm>
#include <chrono>

TVexStream::TVexStream(TVexSockContext& context)
    : Context(context), Queue(std::make_unique<TVexQueueTimed>(context.MaxRead())) {}

TVexStream::~TVexStream() {
    // Owners stop the reader first; this only keeps a forgotten one from writing to a freed queue.
    Terminate();
    WaitFor();
}

bool TVexStream::Offer(const char* data, size_t size) {
    bool held = false;
    Context.Deliver(data, size, [this, &held](const char* bytes, size_t n) {
        if (Queue->Write(TVexBytes(bytes, n))) return;
        // Larger than the queue can ever hold: nothing could take it.
        if (static_cast<int64_t>(n) >= Queue->Capacity()) return;
        FHeld.assign(bytes, n);
        held = true;
    });
    return !held;
}

bool TVexStream::Resume() {
    while (!FHeld.empty()) {
        const TVexBytes bytes = std::move(FHeld);
        FHeld.clear();
        if (Offer(bytes.data(), bytes.size())) return true;
        if (Terminated()) return false;
        if (Queue->Broken() != leOK) {
            FHeld.clear(); // nobody reads a broken queue any more
            return false;
        }
        // Room comes as the queue is read, also when SetSink empties it for a new sink.
        Queue->WaitForRoom(static_cast<int32_t>(FHeld.size()), StopToken());
    }
    return true;
}

void TVexStream::HandOnHeld() {
    if (FHeld.empty()) return;
    const TVexBytes bytes = std::move(FHeld);
    FHeld.clear();
    Context.Deliver(bytes.data(), bytes.size(), [](const char*, size_t) {});
}

void TVexStream::Fail(const std::string& reason) {
    // The reason is there before a reader wakes to the break and asks for it.
    const bool first = Context.RecordBroken(reason);
    Queue->Break(leBroken);
    if (first) Context.AnnounceBroken();
}

TVexSockStream::~TVexSockStream() {
    StopStream();
}

int32_t TVexSockStream::Available() {
    TVexStream* stream = CurrentStream();
    if (!stream) return 0;
    std::lock_guard guard(stream->Queue->Lock());
    return stream->Queue->Count();
}

bool TVexSockStream::WaitAvailable(uint32_t timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TVexStream* stream = CurrentStream();
    if (!stream) {
        // Nothing arrives before a reader runs: wait for the first Read to start one, or a cancel.
        std::unique_lock guard(FStreamLock);
        FStreamChanged.wait_until(guard, end, [this] { return Stream || FCancelled; });
        if (!Stream || FCancelled) return false;
        stream = Stream.get();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return stream->Queue->WaitForData(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)));
}

void TVexSockStream::Purge() {
    if (TVexStream* stream = CurrentStream()) stream->Queue->Abort();
}

void TVexSockStream::Cancel() {
    std::lock_guard guard(FStreamLock);
    FCancelled = true;
    if (Stream) Stream->Queue->Break(leAbort);
    FStreamChanged.notify_all();
}

void TVexSockStream::StopStream() {
    std::unique_ptr<TVexStream> stream;
    {
        std::lock_guard guard(FStreamLock);
        FStreamView.store(nullptr, std::memory_order_release);
        stream = std::move(Stream);
    }
    if (stream) {
        stream->Terminate();
        stream->WaitFor();
    }
}
