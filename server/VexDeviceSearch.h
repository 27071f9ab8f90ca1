#pragma once
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "driver/VexLink.h"
#include "server/VexConMan.h"
#include "server/VexDeviceWatch.h"
#include "server/VexRelay.h"
#include "server/VexServeSettings.h"
#include "server/VexStatistics.h"

namespace VexServer {

// Where the last line of the no-device report sends the operator.
// The README travels with the program (installed under share/doc), so it is the one address that always
// exists.
inline constexpr const char* TroubleshootingAddress = "README.md, section \"Troubleshooting\"";

// Finds the device: the first probe at the start, and the search after the device was lost, with the
// back-off and the watch on the places where a serial candidate would appear. The search runs on one
// thread at a time: the opening thread at the start, the upstream thread after.
class TVexDeviceSearch : public IVexDeviceFinder {
public:
    // After a round in which the only remotes tried refused (and the other candidates were missing
    // devices, which the watch sees arrive), the next round comes after this at most: a refusal costs
    // the remote one datagram, and a server started there is served again within a second.
    static constexpr uint32_t RefusedRetryMs = 500;

    // All borrowed: they outlive the search. The relay serves what it finds.
    TVexDeviceSearch(const TVexServeSettings& settings, TVexStatistics& statistics, TVexRelay& relay);
    ~TVexDeviceSearch();

    // The first probe: the device it opened, said with -v, or none (also when stop came). With -w the
    // places where a device would appear are watched from before it, so that none plugged in meanwhile
    // is missed.
    TVexLink* OpenFirst(std::stop_token stop);
    // Why the first probe found no device, in one line; with -v, ReportNoDevice says the checklist.
    std::string NoDeviceFailure() const;
    void ReportNoDevice() const;
    // "no device yet (...)": the line of a server that waits for its device.
    std::string WaitingLine() const;

    // Looks for a device until one opens and serves it (true), or until stop (false): the probe file read
    // afresh each time, after the back-off or as soon as a place where a serial candidate would appear
    // changes.
    bool Search(std::stop_token stop) override { return Find(stop, false, false); }
    // After the link broke: gives the device (and its lock) up and searches again, the first wait as
    // short as after a round of refusals when the remote refused.
    bool Recover(std::stop_token stop) override;

    // The connection manager of the device that serves (or was last tried); made by OpenFirst.
    std::unique_ptr<TVexConManFile> ConMan;

private:
    // again: the device was served before (said so in the line that names it).
    bool Find(std::stop_token stop, bool again, bool refused);
    // With -v: what the probe file load left out and why each candidate did not open.
    void ReportCandidates() const;
    // A multicast link that starts serving: says which instrument it found where, and remembers it,
    // so that the search after a loss takes only that one.
    void NoteFound(TVexLink& link);
    // What the link's memory says the device is, for the status pages: read while the link still checks
    // its echo.
    std::vector<std::string> IdentityOf(TVexLink& link) const;
    TVexDeviceWatch& Watch();

    const TVexServeSettings& FSettings;
    TVexStatistics& FStatistics;
    TVexRelay& FRelay;
    std::vector<std::pair<std::string, TVexDeviceIdentity>> FFound;
    std::unique_ptr<TVexDeviceWatch> FWatch;
};

} // namespace VexServer
