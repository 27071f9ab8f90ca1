#include "server/VexNotify.h"

#include <cstdlib>
#include <systemd/sd-daemon.h>
#include <utility>

#include "base/VexText.h"
#include "server/VexAccess.h"

namespace VexServer {

namespace {
using TClock = std::chrono::steady_clock;

bool NotifySocketSet() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && *path;
}

// A refused or lost notification changes nothing for the relay; systemd learns the next one.
void Send(const std::string& message) {
    ::sd_notify(0, message.c_str());
}
} // namespace

TVexNotify::TVexNotify(const TVexStatistics& statistics)
    : FStatistics(statistics), FActive(NotifySocketSet()) {
    if (!FActive) return;
    uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) > 0) FWatchdog = std::chrono::microseconds(usec);
    // What it does while the probe runs, told at once: a probe that fails fast must not skip it.
    std::string status = StatusText(FStatistics);
    Send("STATUS=" + status + "\n");
    FThread = std::jthread([this, status](std::stop_token stop) { Run(stop, status); });
}

TVexNotify::~TVexNotify() = default;

void TVexNotify::Ready() {
    Post(&TPending::Ready);
}

void TVexNotify::Stopping() {
    Post(&TPending::Stopping);
}

void TVexNotify::StatusChanged() {
    Post(&TPending::Status);
}

void TVexNotify::Post(bool TPending::*what) {
    if (!FActive) return;
    {
        const std::lock_guard guard(FLock);
        // Already on its way: a burst of changes costs the relay one wake-up of this thread.
        if (FPending.*what) return;
        FPending.*what = true;
    }
    FChanged.notify_one();
}

std::string TVexNotify::StatusText(const TVexStatistics& statistics) {
    switch (statistics.Link()) {
    case EVexLinkState::Starting:
    case EVexLinkState::Looking:
        return "looking for the device";
    case EVexLinkState::Stopping:
        return "stopping";
    case EVexLinkState::Serving:
        break;
    }
    // Escaped: a line break in the device's text would end the STATUS= assignment and start another.
    std::string text =
        "serving " + VexEscapedText(statistics.DeviceModel()) + " on " + VexEscapedText(statistics.DeviceName());
    if (const auto client = statistics.Client()) text += " to " + client->Address().Text();
    return text;
}

void TVexNotify::Run(std::stop_token stop, std::string status) {
    const auto interval = FWatchdog / 2;
    const auto never = TClock::time_point::max();
    auto ping = never; // armed at READY=1: before it, systemd does not watch
    bool ready = false;
    // status: the last one sent
    for (;;) {
        TPending pending;
        bool last = false;
        {
            std::unique_lock lock(FLock);
            const auto due = [this] { return FPending.Any(); };
            if (ping == never)
                FChanged.wait(lock, stop, due);
            else
                FChanged.wait_until(lock, stop, ping, due);
            pending = std::exchange(FPending, {});
            // Everything posted before the stop request is in hand now: send it, then end.
            last = stop.stop_requested();
        }
        std::string message;
        if (pending.Ready) {
            message += "READY=1\n";
            ready = true;
            if (interval.count() > 0) ping = TClock::now();
        }
        if (pending.Stopping) message += "STOPPING=1\n";
        // The device opens before the server is ready: systemd hears "serving" together with READY=1.
        const bool serving = FStatistics.Link() == EVexLinkState::Serving;
        if (pending.Any() && (ready || !serving)) {
            std::string now = StatusText(FStatistics);
            if (now != status) {
                message += "STATUS=" + now + "\n";
                status = std::move(now);
            }
        }
        if (!message.empty()) Send(message);
        if (ping != never && TClock::now() >= ping) {
            if (FStatistics.AliveThreads() >= RelayThreads) Send("WATCHDOG=1");
            ping = TClock::now() + interval;
        }
        if (last) return;
    }
}

} // namespace VexServer
