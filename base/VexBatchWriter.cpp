/*
 * Passes held text to a writer thread in batches: TakeHeld swaps the string out under the lock,
 * the owner writes it unlocked, and the next FinishBatch adds its items to FDone and wakes the
 * flushers. FinishBatch has to run before TakeHeld in each round, because TakeHeld overwrites the
 * batch counts. An idle writer sleeps in poll until Wake signals it.
 */
#include "base/VexBatchWriter.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>

TVexBatchWriter::TSignalsBlocked::TSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &Old);
}

TVexBatchWriter::TSignalsBlocked::~TSignalsBlocked() {
    ::pthread_sigmask(SIG_SETMASK, &Old, nullptr);
}

TVexBatchWriter::TVexBatchWriter() {
    FWake.emplace();
    // No eventfd: the writer could never be woken, so the owner counts its output as broken.
    if (FWake->Error()) FWake.reset();
}

void TVexBatchWriter::Wake() {
    if (FWake) FWake->Signal(); // none: nothing waits for it
}

bool TVexBatchWriter::WaitWritten(std::unique_lock<std::mutex>& guard, uint64_t target,
                                  std::chrono::steady_clock::time_point deadline) {
    return FWritten.wait_until(guard, deadline, [&] { return FBroken || FDone >= target; });
}

void TVexBatchWriter::FinishBatch(std::string& batch, size_t keepBytes) {
    if (FBatchItems > 0) {
        FDone += FBatchItems;
        FWritten.notify_all();
    }
    FBatchItems = FBatchBytes = 0;
    batch.clear();
    if (batch.capacity() > keepBytes) std::string().swap(batch); // a burst's memory goes back
}

bool TVexBatchWriter::TakeHeld(std::string& batch) {
    if (FHeld.empty()) {
        // Set under the lock producers append under, so an item added after this check finds the
        // writer idle and signals it, even before it reaches poll.
        FIdle = true;
        return false;
    }
    // The batch has to come in empty, as FinishBatch leaves it: the swap puts its contents into
    // FHeld.
    batch.swap(FHeld);
    FBatchItems = FHeldItems;
    FBatchBytes = batch.size();
    FHeldItems = 0;
    return true;
}

bool TVexBatchWriter::WaitForWork() {
    pollfd wake{FWake->Descriptor(), POLLIN, 0};
    const int ready = ::poll(&wake, 1, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) FWake->Reset();
    return true;
}

bool TVexBatchWriter::WaitWritable(int fd, const std::stop_token& stop) {
    for (;;) {
        // Checked again after each wake-up, because the reset below consumes the signal that a
        // stop request sent.
        if (stop.stop_requested()) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {FWake->Descriptor(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) FWake->Reset();
        // An error or a hang-up is ready as well: the write that follows tells which.
        if (fds[0].revents != 0) return true;
    }
}

void TVexBatchWriter::DiscardHeld() {
    FBroken = true;
    FHeld.clear();
    FHeld.shrink_to_fit();
    // With the batch counts at zero, a later FinishBatch cannot count those items a second time on
    // top of FAccepted.
    FHeldItems = FBatchItems = FBatchBytes = 0;
    FDone = FAccepted;
    FWritten.notify_all();
}
