#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "server/VexStatistics.h"

namespace VexServer {

// Tells systemd what the server does, over the notification socket that NOTIFY_SOCKET names: a STATUS=
// line on each change of the status, READY=1 once the server serves, STOPPING=1 at the stop, and
// WATCHDOG=1 at half the unit's watchdog time while both relay threads run (only when the unit asks for
// a watchdog: otherwise the thread sleeps until something changes). The messages leave from a thread of
// their own, so that a slow receiver never holds up the relay. Without NOTIFY_SOCKET there is no thread
// and nothing is sent.
class TVexNotify : public IVexStatusObserver {
public:
    // The relay threads that must be alive for the watchdog to be answered.
    static constexpr int32_t RelayThreads = 2;

    explicit TVexNotify(const TVexStatistics& statistics);
    // Sends what is still pending (STOPPING=1), then ends the thread.
    ~TVexNotify();
    TVexNotify(const TVexNotify&) = delete;
    TVexNotify& operator=(const TVexNotify&) = delete;

    // Whether systemd listens: NOTIFY_SOCKET was set at construction.
    bool Active() const { return FActive; }
    // The watchdog time the unit set (WATCHDOG_USEC), zero without one.
    std::chrono::microseconds Watchdog() const { return FWatchdog; }
    // The port is bound, the device open, the relay threads started.
    void Ready();
    void Stopping();
    // From the relay threads, through the statistics.
    void StatusChanged() override;

    // "serving MODEL on DEVICE to ADDRESS" (without " to ..." before the first client), "looking for
    // the device" (also at the start, while the probe runs), "stopping".
    static std::string StatusText(const TVexStatistics& statistics);

private:
    struct TPending {
        bool Ready = false;
        bool Stopping = false;
        bool Status = false;
        bool Any() const { return Ready || Stopping || Status; }
    };
    void Post(bool TPending::*what);
    // status: what systemd was told last.
    void Run(std::stop_token stop, std::string status);

    const TVexStatistics& FStatistics;
    const bool FActive;
    std::chrono::microseconds FWatchdog{0};
    std::mutex FLock;
    std::condition_variable_any FChanged; // with FLock
    TPending FPending;                    // with FLock
    std::jthread FThread;                 // last: it uses everything above
};

} // namespace VexServer
