/*
 * Runs Execute on a thread of its own and lets threads signal each other through a latched flag.
 * Stopping is cooperative: WaitFor returns only once Execute has.
 */
#include "driver/VexThread.h"

#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

TVexThread::~TVexThread() {
    // Owners stop their threads first; this only keeps a forgotten thread from terminating the process.
    Terminate();
    WaitFor();
}

void TVexThread::Start() { FThread = std::thread([this] { Run(); }); }

void TVexThread::Run() {
    FThreadID = static_cast<uint64_t>(::syscall(SYS_gettid));
    try {
        Execute();
    } catch (...) {
        // An exception that escapes the body ends the thread without a report.
    }
    // Set after the catch, so a body that threw counts as finished too; the thread may still need
    // joining.
    FFinished = true;
}

void TVexThread::WaitFor() {
    std::lock_guard<std::mutex> guard(FJoinLock);
    // A second caller waits on the lock, then finds nothing to join; a thread calling this on
    // itself returns at once instead of deadlocking.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TVexEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSet = true;
    }
    if (FManual)
        FCond.notify_all();
    else
        FCond.notify_one();
}

void TVexEvent::ResetEvent() {
    std::lock_guard<std::mutex> guard(FLock);
    FSet = false;
}

void TVexEvent::WaitFor() {
    std::unique_lock<std::mutex> guard(FLock);
    FCond.wait(guard, [this] { return FSet; });
    // Cleared under the lock that saw it set, so one waiter consumes it; two SetEvent calls before
    // a wait release only one.
    if (!FManual) FSet = false;
}

bool TVexEvent::WaitFor(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(FLock);
    if (!FCond.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return FSet; })) return false;
    if (!FManual) FSet = false;
    return true;
}

bool TVexEvent::IsSet() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FSet;
}

void VexSleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
