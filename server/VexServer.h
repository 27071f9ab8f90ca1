#pragma once
#include <memory>
#include <stop_token>
#include <string>

#include "server/VexDeviceSearch.h"
#include "server/VexProduct.h"
#include "server/VexRelay.h"
#include "server/VexServeSettings.h"
#include "server/VexStatistics.h"

class TVexLink;

namespace VexServer {

// The settings of a server component; Open binds the port to a device.
class TVexServer : public TVexServeSettings {
public:
    virtual ~TVexServer() = default;
    TVexServer(const TVexServer&) = delete;
    TVexServer& operator=(const TVexServer&) = delete;

    // A stop request ends the probe at once; Open then fails.
    virtual bool Open(std::stop_token stop = {}) = 0;

    // What made the last Open fail, in one line for the operator; empty after a success.
    std::string Failure;

protected:
    TVexServer() = default;
};

// Serves one device on one UDP port: a front over the status, the relay and the search for the device,
// which it puts together in Open. Settings must be set before Open; the parts only read them.
class TVexServe : public TVexServer {
public:
    TVexServe();
    ~TVexServe() override;

    bool Open(std::stop_token stop = {}) override;
    // The device link of the connection manager (the one that serves, or was last tried).
    TVexLink& Link() const;
    // The link that serves now, or none while the device is being looked for.
    TVexLink* ActiveLink() const { return Relay.ActiveLink(); }
    void StopThreads() { Relay.StopThreads(); }
    // "Server: statistics name=value ...": from any thread at any moment (start-up and stop included),
    // as it reads only the statistics and the holder.
    std::string StatisticsLine() const;
    // The holder as the statistics line gives it: "off" without -x, "none" while nobody holds it.
    std::string HolderText() const { return Relay.HolderText(); }

    // Exists from construction and is never replaced, so any thread may read it at any time; it tells
    // its status observers (the notifier, DNS-SD) of every change.
    TVexStatistics Statistics;
    TVexRelay Relay{*this, Statistics};
    TVexDeviceSearch Devices{*this, Statistics, Relay};
};

} // namespace VexServer
