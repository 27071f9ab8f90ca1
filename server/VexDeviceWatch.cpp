#include "server/VexDeviceWatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/VexLinkSpec.h"
#include "driver/VexSerialPort.h"

namespace VexServer {

namespace fs = std::filesystem;

namespace {
// Enough for the links udev makes (by-id, by-path) and a few of one's own; a loop of links ends here.
constexpr int MaxLinkHops = 8;
// A device node that appears, a link put in place (also by rename), permissions that udev sets after the
// node appeared; a folder on the way that is renamed or removed (seen in its parent); and a watched
// folder that goes, so that its parent is watched instead.
constexpr uint32_t WatchMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR;

bool IsFolder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The target of a symbolic link, as a path from the root; empty when path is no link.
fs::path LinkTarget(const fs::path& path) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) return {};
    const fs::path target = fs::read_symlink(path, error);
    if (error || target.empty()) return {};
    return (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
}

// The places of each device, and every folder above each place's folder with the name that leads down
// to it: a folder on the way that is renamed, removed or put in place by rename is seen in its parent,
// however far up, and the way is then watched anew.
std::map<std::string, std::set<std::string>> WantedPlaces(const std::vector<std::string>& devices) {
    std::map<std::string, std::set<std::string>> wanted;
    for (const std::string& device : devices)
        for (const TVexWatchPlace& place : VexWatchPlaces(device)) {
            wanted[place.Folder].insert(place.Name);
            for (fs::path folder = place.Folder; folder.has_relative_path(); folder = folder.parent_path())
                wanted[folder.parent_path().string()].insert(folder.filename().string());
        }
    return wanted;
}
} // namespace

std::vector<std::string> VexSerialCandidatePaths(const std::vector<std::string>& lines) {
    std::vector<std::string> paths;
    TVexLinkSpec spec;
    for (const std::string& line : lines) {
        spec.Parse(line);
        if (!spec.Valid || (spec.LinkKind != lkTTY && spec.LinkKind != lkUSB)) continue;
        const std::string path = VexSerialDevicePath(spec.ShortText());
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

std::vector<TVexWatchPlace> VexWatchPlaces(const std::string& device) {
    std::vector<TVexWatchPlace> places;
    if (device.empty()) return places;
    std::error_code error;
    fs::path current = fs::absolute(device, error).lexically_normal();
    if (error) return places;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        fs::path folder = current.parent_path();
        std::string name = current.filename().string();
        if (name.empty()) break;
        // A folder on the way that does not exist yet: its parent sees it made.
        while (!IsFolder(folder) && folder != folder.root_path()) {
            name = folder.filename().string();
            folder = folder.parent_path();
        }
        const TVexWatchPlace place{folder.string(), name};
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
        const fs::path target = LinkTarget(current);
        if (target.empty()) break;
        current = target;
    }
    return places;
}

TVexDeviceWatch::TVexDeviceWatch() : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

TVexDeviceWatch::TPresent TVexDeviceWatch::Present(const std::vector<std::string>& devices) {
    TPresent present;
    for (const std::string& device : devices) {
        struct stat name {}, st {};
        if (::lstat(device.c_str(), &name) != 0 || ::stat(device.c_str(), &st) != 0) continue;
        present[device] = {static_cast<uint64_t>(name.st_ino), static_cast<uint64_t>(st.st_dev),
                           static_cast<uint64_t>(st.st_ino),
                           static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                               static_cast<uint64_t>(st.st_ctim.tv_nsec)};
    }
    return present;
}

void TVexDeviceWatch::Watch(const std::vector<std::string>& devices) {
    if (!FFd.Valid()) return;
    // A device plugged in between the last look and now (a link put in place while the old device was
    // being given up) sends no event to watches made after it.
    const TPresent now = Present(devices);
    if (FLooked)
        for (const auto& [device, identity] : now) {
            const auto seen = FSeen.find(device);
            if (seen == FSeen.end() || seen->second != identity) FAppeared = true;
        }
    FSeen = now;
    FLooked = true;
    FDevices = devices;
    // A folder made between looking and watching would go unseen: look again once the watches are in
    // place, until the two agree (a few rounds; the back-off covers the rest).
    auto wanted = WantedPlaces(devices);
    std::map<int, TFolder> next;
    for (int round = 0; round < 3; ++round) {
        next.clear();
        for (const auto& [folder, names] : wanted) {
            // A folder that cannot be watched (no permission, no watches left) is left to the back-off.
            const int wd = ::inotify_add_watch(FFd.Get(), folder.c_str(), WatchMask);
            if (wd < 0) continue;
            TFolder& entry = next[wd]; // one folder by two names gives one descriptor
            entry.Path = folder;
            entry.Names.insert(names.begin(), names.end());
        }
        auto again = WantedPlaces(devices);
        if (again == wanted) break;
        wanted = std::move(again);
    }
    for (const auto& [wd, folder] : FWatches)
        if (!next.count(wd)) ::inotify_rm_watch(FFd.Get(), wd);
    FWatches = std::move(next);
}

void TVexDeviceWatch::Clear() {
    const std::vector<std::string> devices = FDevices;
    Watch({});
    if (FFd.Valid()) TakeEvents();
    FSeen = Present(devices);
    FAppeared = false;
}

std::vector<std::string> TVexDeviceWatch::Folders() const {
    std::vector<std::string> folders;
    for (const auto& [wd, folder] : FWatches)
        folders.push_back(folder.Path);
    std::sort(folders.begin(), folders.end());
    return folders;
}

bool TVexDeviceWatch::TakeEvents() {
    bool concerns = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(FFd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return concerns; // EAGAIN: all taken
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Events were lost: any of them may have been ours.
            if (event->mask & IN_Q_OVERFLOW) {
                concerns = true;
                continue;
            }
            const auto found = FWatches.find(event->wd);
            if (found == FWatches.end()) continue; // a watch given up since
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                concerns = true; // the way to the device changed: watch again
                continue;
            }
            if (event->len == 0 || !found->second.Names.count(event->name)) continue;
            // A name of ours that goes matters only as a folder on the way: a device or link that goes
            // brings nothing, the search is on.
            if ((event->mask & (IN_MOVED_FROM | IN_DELETE)) && !(event->mask & IN_ISDIR)) continue;
            concerns = true;
        }
    }
}

TVexDeviceWatch::TWaitResult TVexDeviceWatch::Wait(uint32_t timeoutMs, std::stop_token stop) {
    using namespace std::chrono;
    if (stop.stop_requested()) return wrStopped;
    if (FAppeared) {
        FAppeared = false;
        return wrChanged;
    }
    FWake.Reset();
    const std::stop_callback wake(stop, [this] { FWake.Signal(); });
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        // Rounded up: a wait never ends before its deadline.
        const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return wrTimeOut;
        // Without inotify the wait is the back-off alone (poll ignores the descriptor -1).
        const TVexResult<short> polled = VexPollWith(FFd.Get(), POLLIN, FWake, static_cast<int>(left));
        const short ready = polled.Value();
        if (!polled.Ok()) {
            if (stop.stop_requested()) return wrStopped;
            FWake.Reset();
            continue;
        }
        if (ready == 0) return wrTimeOut;
        if (TakeEvents()) return wrChanged;
        // Another name in a watched folder: the wait goes on to the same deadline.
    }
}

} // namespace VexServer
