#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A thread object: Execute runs on its own thread until it returns; it polls Terminated().
// The most-derived constructor calls Start() as its last step, so Execute never sees a half-built object.
// Owners stop a thread with Terminate() then WaitFor() before they free what it uses; the destructor of
// this base only joins as a last resort and never frees anything.
class TVexThread {
public:
    virtual ~TVexThread();
    TVexThread(const TVexThread&) = delete;
    TVexThread& operator=(const TVexThread&) = delete;

    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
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
    std::atomic<bool> FTerminated{false};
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

void VexSleep(uint32_t milliseconds);
