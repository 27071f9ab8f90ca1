#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/VexThread.h"
#include "discovery/VexTypes.h"
#include "driver/VexError.h"

// A fixed ring of Capacity bytes holding at most Capacity - 1 of them, guarded by one recursive lock,
// with an auto-reset data event that wakes waiting readers. Failures raise EVexLink.
class TVexQueue {
public:
    explicit TVexQueue(int32_t capacity);
    virtual ~TVexQueue();
    TVexQueue(const TVexQueue&) = delete;
    TVexQueue& operator=(const TVexQueue&) = delete;

    // Stores the first count bytes of s (all of s when count <= 0 or beyond its length) and sets the
    // data event. Never waits and never overwrites unread bytes: bytes that do not fit in the free space
    // are not stored at all (the whole write is refused) and false is returned.
    bool Write(const TVexBytes& s, int32_t count = -1);
    // Waits once for data (see WaitData), then removes up to count bytes. May give an empty result.
    void Read(TVexBytes& s, int32_t count);
    // Waits once for data, then gives the 1-based position of the first terminator among the first
    // min(Count, limit) bytes, or that number when none is a terminator.
    int32_t Scan(int32_t limit, std::string_view terminators);
    int32_t Count() const; // without the lock
    bool IsEmpty() const;  // without the lock
    // Waits until bytes are queued, an Abort comes or timeoutMs has passed; whether bytes are queued.
    // Takes nothing and leaves the data event and a pending abort to the readers. The caller must not
    // hold Lock (the wait could not release a nested hold).
    bool WaitForData(uint32_t timeoutMs);
    // Waits until at least n bytes are free, a stop is requested or an Abort comes; whether they are.
    // Same rule for Lock as WaitForData.
    bool WaitForRoom(int32_t n, std::stop_token stop);
    void Abort();
    // Raises leAbort when an abort is pending (and takes it), as the next wait would; never waits.
    void CheckAbort();
    void Clear();
    int32_t Capacity() const { return FCapacity; }
    // For callers that need a consistent Count, or that must do something atomically with the queue.
    std::recursive_mutex& Lock() const { return FLock; }

protected:
    using TGuard = std::unique_lock<std::recursive_mutex>;
    // Both run with guard holding the lock. WaitData waits at most once and gives min(Count, limit) (not
    // below 0); Take removes n <= Count bytes from the tail.
    int32_t WaitData(TGuard& guard, int32_t limit);
    void Take(TVexBytes& s, int32_t n);

    const int32_t FCapacity;
    std::atomic<int32_t> FHead{0};
    std::atomic<int32_t> FTail{0};
    std::unique_ptr<uint8_t[]> FBuffer;
    mutable std::recursive_mutex FLock;
    TVexEvent FDataEvent{false, false};
    // Wakes every WaitForData at each Write and Abort, apart from the event that hands data to one reader.
    std::condition_variable_any FDataCond;
    // Counts aborts, so an abort ends the waits in progress without ending every later one before a
    // reader has taken it.
    uint32_t FAborts = 0;
    // Counts the writes that stored bytes: a timed read's deadline is renewed by arriving data only.
    uint64_t FWrites = 0;
    bool FAborted = false;
};

// The receive queue of a transport: a read waits for an exact count under a real time-out, measured
// from the call or from the last arrival of bytes, so a slow trickle keeps a read alive while a refused
// write or a flood of notifications does not.
class TVexQueueTimed : public TVexQueue {
public:
    explicit TVexQueueTimed(int32_t capacity);

    using TVexQueue::Read;
    // Exactly count bytes, or raises EVexLink (leTimeOut, leAbort, the code given to Notify, or the
    // code of Break). An Abort ends a waiting read at once.
    void Read(TVexBytes& s, int32_t count, uint32_t timeoutMs);
    // Reports code to the readers waiting now (not leOK); leOK only wakes them to look again.
    void Notify(EVexLinkErrno code);
    // The producer is gone for good: every waiting and every later read raises code at once.
    void Break(EVexLinkErrno code);
    EVexLinkErrno Broken() const;
    // Number of readers blocked in the timed Read (with the lock).
    int32_t Waiters() const;

private:
    int32_t FWaiters = 0;
    // The code of the last Notify, for the readers that waited when it came.
    EVexLinkErrno FNotice = leOK;
    uint32_t FNotices = 0;
    EVexLinkErrno FBroken = leOK;
};
