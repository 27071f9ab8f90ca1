#include "driver/VexQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Leaves the caller's hold for the length of a wait and takes it back afterwards, also when the wait
// throws, so the enclosing guard always releases exactly what it took.
class TUnlockedScope {
public:
    explicit TUnlockedScope(std::unique_lock<std::recursive_mutex>& guard) : FGuard(guard) {
        FGuard.unlock();
    }
    ~TUnlockedScope() { FGuard.lock(); }
    TUnlockedScope(const TUnlockedScope&) = delete;
    TUnlockedScope& operator=(const TUnlockedScope&) = delete;

private:
    std::unique_lock<std::recursive_mutex>& FGuard;
};

} // namespace

TVexQueue::TVexQueue(int32_t capacity)
    : FCapacity(capacity > 1 ? capacity : 1), FBuffer(std::make_unique<uint8_t[]>(FCapacity)) {}

TVexQueue::~TVexQueue() = default;

int32_t TVexQueue::Count() const {
    const int32_t head = FHead.load();
    const int32_t tail = FTail.load();
    return (head - tail + FCapacity) % FCapacity;
}

bool TVexQueue::IsEmpty() const {
    return FHead.load() == FTail.load();
}

bool TVexQueue::Write(const TVexBytes& s, int32_t count) {
    const size_t length = count > 0 ? std::min(static_cast<size_t>(count), s.size()) : s.size();
    TGuard guard(FLock);
    // A waiting reader is woken either way, so a refused write cannot leave it asleep on a full queue.
    const size_t room = static_cast<size_t>(FCapacity - 1 - Count());
    const bool fits = length <= room;
    if (fits && length > 0) {
        const size_t head = static_cast<size_t>(FHead.load());
        const size_t first = std::min(length, static_cast<size_t>(FCapacity) - head);
        std::memcpy(&FBuffer[head], s.data(), first);
        std::memcpy(&FBuffer[0], s.data() + first, length - first);
        FHead.store(static_cast<int32_t>((head + length) % static_cast<size_t>(FCapacity)));
        ++FWrites;
    }
    FDataEvent.SetEvent();
    FDataCond.notify_all();
    return fits;
}

void TVexQueue::Take(TVexBytes& s, int32_t n) {
    s.clear();
    if (n <= 0) return;
    const int32_t tail = FTail.load();
    const int32_t first = std::min(n, FCapacity - tail);
    s.resize(static_cast<size_t>(n));
    std::memcpy(s.data(), &FBuffer[tail], static_cast<size_t>(first));
    std::memcpy(s.data() + first, &FBuffer[0], static_cast<size_t>(n - first));
    FTail.store((tail + n) % FCapacity);
    // A producer may be waiting for room.
    FDataCond.notify_all();
}

// An abort is reported by the exception, which unwinds the caller's guard and so leaves the lock as the
// caller found it. There is one wait only: a stale signal or an abort may end it with nothing to read.
int32_t TVexQueue::WaitData(TGuard& guard, int32_t limit) {
    CheckAbort(); // the lock is recursive
    if (Count() == 0) {
        TUnlockedScope unlocked(guard);
        FDataEvent.WaitFor();
    }
    return std::max(0, std::min(Count(), limit));
}

void TVexQueue::Read(TVexBytes& s, int32_t count) {
    TGuard guard(FLock);
    Take(s, WaitData(guard, count));
}

int32_t TVexQueue::Scan(int32_t limit, std::string_view terminators) {
    TGuard guard(FLock);
    const int32_t n = WaitData(guard, limit);
    int32_t index = FTail.load();
    for (int32_t position = 1; position <= n; ++position) {
        if (terminators.find(static_cast<char>(FBuffer[index])) != std::string_view::npos) return position;
        index = (index + 1) % FCapacity;
    }
    return n;
}

bool TVexQueue::WaitForData(uint32_t timeoutMs) {
    TGuard guard(FLock);
    const uint32_t aborts = FAborts;
    FDataCond.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                       [&] { return Count() > 0 || FAborts != aborts; });
    return Count() > 0;
}

bool TVexQueue::WaitForRoom(int32_t n, std::stop_token stop) {
    TGuard guard(FLock);
    const uint32_t aborts = FAborts;
    auto room = [&] { return FCapacity - 1 - Count() >= n; };
    FDataCond.wait(guard, stop, [&] { return room() || FAborts != aborts; });
    return room();
}

void TVexQueue::Abort() {
    TGuard guard(FLock);
    FAborted = true;
    ++FAborts;
    FDataEvent.SetEvent();
    FDataCond.notify_all();
}

void TVexQueue::CheckAbort() {
    TGuard guard(FLock);
    if (FAborted) {
        FAborted = false;
        throw EVexLink(leAbort);
    }
}

void TVexQueue::Clear() {
    TGuard guard(FLock);
    FHead.store(0);
    FTail.store(0);
}

TVexQueueTimed::TVexQueueTimed(int32_t capacity) : TVexQueue(capacity) {}

void TVexQueueTimed::Read(TVexBytes& s, int32_t count, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    TGuard guard(FLock);
    // Each reader judges its own wait: one reader's time-out is not another's.
    EVexLinkErrno error = leOK;
    if (FBroken != leOK) {
        error = FBroken;
    } else if (FAborted) {
        error = leAbort;
    } else {
        const auto timeout = std::chrono::milliseconds(timeoutMs);
        auto deadline = Clock::now() + timeout;
        uint64_t writes = FWrites;
        const uint32_t aborts = FAborts;
        const uint32_t notices = FNotices;
        while (error == leOK && Count() < count) {
            ++FWaiters;
            const bool timedOut = FDataCond.wait_until(guard, deadline) == std::cv_status::timeout;
            --FWaiters;
            if (Count() >= count) break; // bytes that are there win over anything else
            if (FBroken != leOK)
                error = FBroken;
            else if (FAborts != aborts || FAborted)
                error = leAbort;
            else if (FNotices != notices)
                error = FNotice;
            else if (FWrites != writes) {
                writes = FWrites;
                deadline = Clock::now() + timeout;
            } else if (timedOut || Clock::now() >= deadline)
                error = leTimeOut;
        }
    }
    if (error != leOK) {
        // The last reader to give up drops the partial data, so the next read starts clean.
        if (FWaiters == 0) {
            FAborted = false;
            Clear();
        }
        throw EVexLink(error);
    }
    Take(s, count);
}

int32_t TVexQueueTimed::Waiters() const {
    TGuard guard(FLock);
    return FWaiters;
}

void TVexQueueTimed::Notify(EVexLinkErrno code) {
    TGuard guard(FLock);
    if (code != leOK && FWaiters > 0) {
        FNotice = code;
        ++FNotices;
    }
    FDataCond.notify_all();
}

void TVexQueueTimed::Break(EVexLinkErrno code) {
    TGuard guard(FLock);
    if (FBroken == leOK) FBroken = code == leOK ? leBroken : code; // the first reason stays
    FDataCond.notify_all();
    FDataEvent.SetEvent();
}

EVexLinkErrno TVexQueueTimed::Broken() const {
    TGuard guard(FLock);
    return FBroken;
}
