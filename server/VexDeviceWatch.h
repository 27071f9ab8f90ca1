#pragma once
#include <array>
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
    // probe that may fail: what changes from then on is in the next Wait. A device that is there now and
    // was not (or was another one) at the last look, Watch or Clear, came before the watch could see it:
    // the next Wait then ends at once.
    void Watch(const std::vector<std::string>& devices);
    // Watches nothing and forgets what was seen: a server that serves queues no events. Notes which of
    // the devices last watched are there (the one that serves among them).
    void Clear();
    // Until a change that may concern a watched device (a name of interest created, moved there or given
    // new permissions, a folder on the way renamed or removed, or a watched folder gone), timeoutMs
    // passes, or stop. Changes to other names in the same folders do not end the wait.
    TWaitResult Wait(uint32_t timeoutMs, std::stop_token stop);
    // The folders watched now, the places' folders and every folder above them (none when inotify is
    // not available).
    std::vector<std::string> Folders() const;

private:
    // Reads the events that wait; whether one of them concerns us.
    bool TakeEvents();

    struct TFolder {
        std::string Path;
        std::set<std::string> Names;
    };
    // What each device path is now, for those that exist: the name's own inode (a link put in place
    // anew has another), and the device and inode of the file it leads to with its change time (a node
    // made anew under the same number has another).
    using TPresent = std::map<std::string, std::array<uint64_t, 4>>;
    static TPresent Present(const std::vector<std::string>& devices);

    TVexFd FFd;
    TVexWake FWake;
    std::map<int, TFolder> FWatches; // by watch descriptor
    std::vector<std::string> FDevices; // watched last
    TPresent FSeen;                    // at the last look
    bool FLooked = false;              // whether there was a look before
    bool FAppeared = false;            // a device came before its watch: the next Wait ends at once
};

} // namespace VexServer
