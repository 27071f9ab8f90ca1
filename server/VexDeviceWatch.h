#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/VexFd.h"
#include "base/VexThread.h"

namespace VexServer {

// The device paths of the serial candidates among link specification texts (others have none).
std::vector<std::string> VexSerialCandidatePaths(const std::vector<std::string>& lines);

// Where a device path would appear: each folder (the nearest one that exists) and the name in it that
// leads on to the device, along every symbolic link on the way ("/dev/serial/by-id/usb-X" pointing to
// "../../ttyUSB0" gives /dev/serial/by-id with "usb-X", and /dev with "ttyUSB0").
struct TVexWatchPlace {
    std::string Folder;
    std::string Name;
    bool operator==(const TVexWatchPlace&) const = default;
};
std::vector<TVexWatchPlace> VexWatchPlaces(const std::string& device);

// Waits for the places where the device being looked for would appear (inotify), so that a device that
// is plugged in is tried at once rather than at the next back-off. Used by one thread at a time.
class TVexDeviceWatch {
public:
    enum TWaitResult { wrChanged, wrTimeOut, wrStopped };

    TVexDeviceWatch();
    TVexDeviceWatch(const TVexDeviceWatch&) = delete;
    TVexDeviceWatch& operator=(const TVexDeviceWatch&) = delete;

    // Watches the places of these device paths from now on, instead of the last ones. Call it before the
    // probe that may fail: what changes from then on is in the next Wait.
    void Watch(const std::vector<std::string>& devices);
    // Watches nothing and forgets what was seen: a server that serves queues no events.
    void Clear();
    // Until a change that may concern a watched device (a name of interest created, moved there or given
    // new permissions, or a watched folder gone), timeoutMs passes, or stop. Changes to other names in
    // the same folders do not end the wait.
    TWaitResult Wait(uint32_t timeoutMs, std::stop_token stop);
    // The folders watched now (none when inotify is not available).
    std::vector<std::string> Folders() const;

private:
    // Reads the events that wait; whether one of them concerns us.
    bool TakeEvents();

    struct TFolder {
        std::string Path;
        std::set<std::string> Names;
    };
    TVexFd FFd;
    TVexWake FWake;
    std::map<int, TFolder> FWatches; // by watch descriptor
};

} // namespace VexServer
