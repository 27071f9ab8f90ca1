/*
 * Thread, event and eventfd primitives with which one thread starts, wakes or stops another. A
 * TVexThread runs Execute on its own thread, and its stop request reaches only waits that observe
 * the token. For waits in poll, VexPollWith watches a TVexWake beside the real descriptor and
 * reports a wake-up as ECANCELED, leaving the signal set until someone calls Reset.
 */
#include "base/VexThread.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

// The derived part is already destroyed when this runs, so a body that uses its members must have
// been joined before.
TVexThread::~TVexThread() {
    // Owners stop their threads first; this only keeps a forgotten thread from terminating the process.
    Terminate();
    WaitFor();
}

void TVexThread::Start() {
    FThread = std::thread([this] { Run(); });
}

void TVexThread::Run() {
    FThreadID = static_cast<uint64_t>(::syscall(SYS_gettid));
    // An exception leaving a std::thread function would call std::terminate and end the whole
    // process.
    try {
        Execute();
    } catch (...) {
        // An exception that escapes the body ends the thread without a report.
    }
    FFinished = true;
}

void TVexThread::WaitFor() {
    std::lock_guard<std::mutex> guard(FJoinLock);
    // Under the lock a second caller finds the thread no longer joinable and returns. A thread
    // cannot join itself, so a call from the body skips the join.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TVexEvent::SetEvent() {
    {
        // Changed under the lock so that a waiter between testing FSet and going to sleep cannot
        // miss the notification.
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
    // Cleared before the lock is released, so one waiter takes the event; several SetEvent calls
    // before a wait count as one.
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

void VexSleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TVexWake::TVexWake() : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!FFd.Valid()) FError = VexLastSystemError();
}

std::error_code TVexWake::Signal() {
    if (FError) return FError;
    const uint64_t one = 1;
    // A counter that is already high stays readable (EAGAIN): that is no failure.
    if (::write(FFd.Get(), &one, sizeof one) < 0 && errno != EAGAIN) return VexLastSystemError();
    return {};
}

std::error_code TVexWake::Reset() {
    if (FError) return FError;
    // One read takes the whole counter back to zero, so a single Reset clears three signals as
    // well as one.
    uint64_t value = 0;
    // EAGAIN: it was not signalled, which is what a reset wants.
    if (::read(FFd.Get(), &value, sizeof value) < 0 && errno != EAGAIN) return VexLastSystemError();
    return {};
}

bool TVexWake::Signalled() const {
    pollfd pfd{FFd.Get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

TVexResult<short> VexPollWith(int fd, short events, const TVexWake& wake, int timeoutMs,
                              const TVexWake* other) {
    if (wake.Error()) return wake.Error();
    if (other && other->Error()) return other->Error();
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Without other, only two entries are polled and the third keeps the zero revents tested
        // below.
        pollfd pfd[3] = {
            {fd, events, 0}, {wake.Descriptor(), POLLIN, 0}, {other ? other->Descriptor() : -1, POLLIN, 0}};
        int wait = timeoutMs;
        // Worked out anew on each pass, so an interrupted poll waits only for the rest: 69.6 ms
        // left of 100 gives 70.
        if (timeoutMs >= 0) {
            // Rounded up: truncated, the wait would end up to 1 ms before its deadline.
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int rc = ::poll(pfd, other ? 3 : 2, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return VexLastSystemError();
        // Tested before fd, so a stop wins when both are ready.
        if (pfd[1].revents || pfd[2].revents) return VexSystemError(ECANCELED);
        if (rc == 0) return short{0};
        return pfd[0].revents;
    }
}

bool VexSleepFor(uint32_t milliseconds, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any cond;
    std::unique_lock guard(lock);
    // The predicate stays false, so only a stop or the time limit ends the wait; a stop already
    // requested ends it at once.
    cond.wait_for(guard, stop, std::chrono::milliseconds(milliseconds), [] { return false; });
    return !stop.stop_requested();
}
