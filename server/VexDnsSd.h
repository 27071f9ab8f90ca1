#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/VexThread.h"
#include "server/VexExclusive.h"
#include "server/VexStatistics.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiWatch;
struct AvahiTimeout;

namespace VexServer {

// Announces the server over DNS-SD through avahi-daemon: "_vexmon._udp" on the bound port (and
// "_rfc2217._tcp" with the subtype "_vexmon._sub._rfc2217._tcp" when that endpoint is on), with a TXT
// record that says what the server serves and follows its status. The avahi client lives on avahi's own
// thread; a status change only signals an eventfd that thread watches, so the relay never waits for the
// daemon, and while nothing changes the thread sleeps with no deadline (while an exclusive hold lasts,
// until the moment it lapses). The daemon may be missing at the start or restart at any time: the
// publisher waits for it and publishes again.
class TVexDnsSd : public IVexStatusObserver {
public:
    static constexpr const char* ServiceType = "_vexmon._udp";
    static constexpr const char* Rfc2217Type = "_rfc2217._tcp";
    static constexpr const char* Rfc2217Subtype = "_vexmon._sub._rfc2217._tcp";
    // A DNS-SD instance name is one DNS label.
    static constexpr size_t MaxNameBytes = 63;
    static constexpr size_t MaxItemBytes = 255;

    struct TSettings {
        // Empty: "vexmon on HOST", HOST being the name avahi-daemon gives this machine.
        std::string Name;
        // An address of one interface publishes there only; "0.0.0.0" (or "::") on every interface.
        std::string BindAddress = "0.0.0.0";
        uint16_t Port = 0;
        // The RFC 2217 endpoint's port; empty while that endpoint is off.
        std::string Rfc2217Port;
        bool Verbose = false;
    };

    TVexDnsSd(const TVexStatistics& statistics, const TVexExclusive& exclusive);
    // Withdraws what was published, then ends the thread.
    ~TVexDnsSd();
    TVexDnsSd(const TVexDnsSd&) = delete;
    TVexDnsSd& operator=(const TVexDnsSd&) = delete;

    // Once, after the port is bound. Without a D-Bus system bus to reach avahi-daemon on, or without a
    // running daemon, says so in one line; in the second case it publishes once the daemon comes.
    void Start(const TSettings& settings);
    // From any thread, never blocking: one eventfd write.
    void StatusChanged() override;

    // Whether name can be an instance name: 1 to MaxNameBytes bytes of UTF-8 that avahi takes.
    static bool ValidName(const std::string& name);
    // "vexmon on HOST", cut to MaxNameBytes on a character boundary.
    static std::string DefaultName(const std::string& host);
    // The TXT items ("key=value") of the status now, txtvers first.
    std::vector<std::string> Items() const;

private:
    // avahi's callbacks, which call the members below.
    friend struct TVexDnsSdCalls;

    // These run on avahi's thread (or before it starts), under its lock.
    bool Connect();
    void ClientState(AvahiClient* client, int state);
    void GroupState(int state);
    void AddServices();
    // The next alternative name after a collision; said with -v.
    void Rename();
    void Forget();
    void Refresh();
    void ArmHoldTimer();
    void Say(const std::string& line, bool always) const;

    const TVexStatistics& FStatistics;
    const TVexExclusive& FExclusive;
    TSettings FSettings;
    uint16_t FRfc2217 = 0; // the port, 0 when off
    int FInterface = -1;   // AVAHI_IF_UNSPEC
    int FProtocol = -1;    // AVAHI_PROTO_UNSPEC
    // Made first, so that a change before the start is not lost: the first publication reads the status.
    TVexWake FWake;
    // Of avahi's thread once it runs.
    AvahiThreadedPoll* FPoll = nullptr;
    AvahiClient* FClient = nullptr;
    AvahiEntryGroup* FGroup = nullptr;
    AvahiWatch* FWatch = nullptr;
    AvahiTimeout* FHoldTimer = nullptr;
    AvahiTimeout* FReconnectTimer = nullptr;
    std::string FName;                   // the name published (or to be), after collisions
    std::vector<std::string> FPublished; // the TXT items the daemon has; empty while nothing is added
    bool FWaitSaid = false;              // a daemon was there, or its absence said
    bool FOff = false;                   // gave up: a failure that waiting cannot mend
};

} // namespace VexServer
