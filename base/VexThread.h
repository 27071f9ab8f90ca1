#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/VexFd.h"
#include "base/VexResult.h"

// A thread object: Execute runs on its own thread until it returns. Terminate() is a stop request: the
// body's blocking waits observe StopToken() (a stoppable condition-variable wait, or a TVexWake signalled
// from a std::stop_callback), so a stop ends every wait at once instead of at the next time slice.
// The most-derived constructor calls Start() as its last step, so Execute never sees a half-built object.
// Owners stop a thread with Terminate() then WaitFor() before they free what it uses; the destructor of
// this base only joins as a last resort and never frees anything.
class TVexThread {
public:
    virtual ~TVexThread();
    TVexThread(const TVexThread&) = delete;
    TVexThread& operator=(const TVexThread&) = delete;

    void Terminate() { FStop.request_stop(); }
    bool Terminated() const { return FStop.stop_requested(); }
    std::stop_token StopToken() const { return FStop.get_token(); }
    void WaitFor(); // joins; harmless when not started or already joined
    bool Finished() const { return FFinished; }
    // The system's identifier of the thread (gettid), 0 before it runs.
    uint64_t ThreadID() const { return FThreadID; }

protected:
    TVexThread() = default;
    void Start();
    virtual void Execute() = 0;

private:
    void Run();
    std::stop_source FStop;
    std::atomic<bool> FFinished{false};
    std::atomic<uint64_t> FThreadID{0};
    std::mutex FJoinLock;
    std::thread FThread;
};

// An event object: manual-reset stays set until ResetEvent; auto-reset lets one wait through and clears.
class TVexEvent {
public:
    TVexEvent(bool manualReset, bool initialState) : FManual(manualReset), FSet(initialState) {}
    void SetEvent();
    void ResetEvent();
    void WaitFor();                   // without time limit
    bool WaitFor(uint32_t timeoutMs); // false on time-out
    bool IsSet() const;

private:
    const bool FManual;
    bool FSet;
    mutable std::mutex FLock;
    std::condition_variable FCond;
};

// An eventfd that a blocking poll() watches beside its real descriptor: Signal() ends the wait, and the
// wake-up stays readable until Reset(), so a signal that comes before the wait is not lost. A wake that
// the system could not make (no descriptor left) keeps that error, and every wait on it fails with it,
// so no wait can miss its stop.
class TVexWake {
public:
    TVexWake();
    TVexWake(const TVexWake&) = delete;
    TVexWake& operator=(const TVexWake&) = delete;

    // Why the wake has no descriptor; no error when it has one.
    std::error_code Error() const { return FError; }
    std::error_code Signal();
    std::error_code Reset();
    bool Signalled() const;
    // For poll() only; owned and closed here. -1 when the wake could not be made.
    int Descriptor() const { return FFd.Get(); }

private:
    TVexFd FFd;
    std::error_code FError;
};

// Waits until the descriptor is ready for events, the wake (or other, when given) is signalled or
// timeoutMs (< 0: no limit) has passed. The ready revents of fd, 0 on time-out; ECANCELED when woken,
// or the error of the poll or of a wake that could not be made.
TVexResult<short> VexPollWith(int fd, short events, const TVexWake& wake, int timeoutMs,
                              const TVexWake* other = nullptr);

// A pause that a stop request ends early: whether the full time passed.
bool VexSleepFor(uint32_t milliseconds, std::stop_token stop);

void VexSleep(uint32_t milliseconds);
