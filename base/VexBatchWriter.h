#pragma once
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/VexThread.h"

// The bookkeeping of a bounded output emptied by a writer thread of its own (the console, the trace
// file). Producers append whole items to Held under Lock and wake an idle writer; the writer takes all
// that is held as one batch, writes it outside the lock and then counts it done, so that Flush can wait
// for everything accepted up to a point. What is dropped or written, and how, is the owner's.
class TVexBatchWriter {
protected:
    TVexBatchWriter();
    ~TVexBatchWriter() = default;
    TVexBatchWriter(const TVexBatchWriter&) = delete;
    TVexBatchWriter& operator=(const TVexBatchWriter&) = delete;

    // Starts the writer with every signal blocked: it must never take a signal meant for the program
    // (nor die of SIGPIPE on a closed pipe). The owner keeps the thread as its last member.
    template <class TBody> std::jthread StartWriter(TBody body);

    // Under Lock: items were appended to Held.
    void CountHeld(size_t items = 1) {
        FHeldItems += items;
        FAccepted += items;
    }
    // Under Lock: whether the writer is idle and must be woken (outside the lock); it is not idle from now.
    bool TakeIdle() {
        const bool wake = FIdle;
        FIdle = false;
        return wake;
    }
    void Wake();
    // Under Lock: until everything up to target is written or the output broke, at most until deadline.
    bool WaitWritten(std::unique_lock<std::mutex>& guard, uint64_t target,
                     std::chrono::steady_clock::time_point deadline);

    // The writer, under Lock: the batch it wrote counts as done, and its memory goes back after a burst
    // larger than keepBytes.
    void FinishBatch(std::string& batch, size_t keepBytes);
    // The writer, under Lock: takes everything held into batch; false (and idle) when nothing is held.
    bool TakeHeld(std::string& batch);
    // The writer, idle: waits for the next wake-up; false when the wait itself failed.
    bool WaitForWork();
    // The writer: until fd takes more (true) or a stop request (false; also when the wait failed).
    bool WaitWritable(int fd, const std::stop_token& stop);
    // Under Lock: the output is broken; everything held and everything later counts as done.
    void DiscardHeld();

    // Whether the writer can be woken at all; without, the owner starts none and its output is broken.
    bool CanWake() const { return FWake.has_value(); }

    mutable std::mutex FLock;
    std::string FHeld;       // whole items not yet taken by the writer
    size_t FHeldItems = 0;   // how many items FHeld has
    size_t FBatchItems = 0;  // items the writer has taken and is writing
    size_t FBatchBytes = 0;  // their bytes
    uint64_t FAccepted = 0;  // items accepted so far
    uint64_t FDone = 0;      // items written (or discarded) so far
    bool FBroken = false;    // the output failed: everything goes nowhere
    bool FIdle = false;      // the writer waits for items on FWake

private:
    struct TSignalsBlocked;
    std::condition_variable FWritten; // FDone moved, or the output broke
    std::optional<TVexWake> FWake;    // held items or a stop request for an idle writer; none: broken
};

// Blocks every signal in the calling thread while it lives, so a thread started meanwhile inherits a full
// mask.
struct TVexBatchWriter::TSignalsBlocked {
    TSignalsBlocked();
    ~TSignalsBlocked();
    TSignalsBlocked(const TSignalsBlocked&) = delete;
    TSignalsBlocked& operator=(const TSignalsBlocked&) = delete;
    sigset_t Old;
};

template <class TBody> std::jthread TVexBatchWriter::StartWriter(TBody body) {
    const TSignalsBlocked blocked;
    return std::jthread([this, body](std::stop_token stop) {
        const std::stop_callback wakeOnStop(stop, [this] { Wake(); });
        body(stop);
    });
}
