#include "server/VexDnsSd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "driver/VexUdpSocket.h"

namespace VexServer {

namespace {
// Renames after collisions before giving up: far more than any network has servers of one name.
constexpr int MaxRenames = 100;

// The index of the interface that holds address, 0 when none does.
int InterfaceHolding(const TVexAddress& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const auto held = TVexEndpoint::FromSystem(entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in)
                                                                                      : sizeof(sockaddr_in6));
        // The scope of a link-local address is the interface itself: the bytes decide.
        if (held && held->Address().Bytes() == address.Bytes() && held->Address().IsV4() == address.IsV4())
            return static_cast<int>(::if_nametoindex(entry->ifa_name));
    }
    return 0;
}

// Where to announce for a socket bound to address (IPv4 or IPv6 text): on the interface that holds it,
// or on all of them for a wildcard (or an address no interface holds: the daemon knows better then), and
// for an IPv4 socket over IPv4 only, as that is how it is reached.
void InterfaceOf(const std::string& address, int& interface, int& protocol) {
    interface = AVAHI_IF_UNSPEC;
    const auto bound = TVexAddress::Parse(address);
    protocol = bound && bound->IsV4() ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
    if (!bound || bound->IsAny()) return;
    if (const int index = InterfaceHolding(*bound); index > 0) interface = index;
}

// The list avahi takes, in the order given.
struct TTxt {
    explicit TTxt(const std::vector<std::string>& items) {
        for (auto item = items.rbegin(); item != items.rend(); ++item) {
            const size_t equals = item->find('=');
            const std::string key = item->substr(0, equals);
            const std::string value = item->substr(equals + 1);
            List = ::avahi_string_list_add_pair_arbitrary(
                List, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), value.size());
        }
    }
    ~TTxt() { ::avahi_string_list_free(List); }
    TTxt(const TTxt&) = delete;
    TTxt& operator=(const TTxt&) = delete;
    AvahiStringList* List = nullptr;
};

std::string Quoted(const std::string& name) {
    return "\"" + name + "\"";
}
} // namespace

// avahi calls these with the publisher as its user data, on its thread and under its lock.
struct TVexDnsSdCalls {
    static void Client(AvahiClient* client, AvahiClientState state, void* self) {
        static_cast<TVexDnsSd*>(self)->ClientState(client, state);
    }
    static void Group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
        static_cast<TVexDnsSd*>(self)->GroupState(state);
    }
    static void Wake(AvahiWatch*, int, AvahiWatchEvent, void* self) {
        auto* dnsSd = static_cast<TVexDnsSd*>(self);
        dnsSd->FWake.Reset();
        dnsSd->Refresh();
    }
    static void HoldLapse(AvahiTimeout*, void* self) { static_cast<TVexDnsSd*>(self)->Refresh(); }
    // Outside the callback of the client that lost its daemon, which must not free itself.
    static void Reconnect(AvahiTimeout* timer, void* self) {
        auto* dnsSd = static_cast<TVexDnsSd*>(self);
        ::avahi_threaded_poll_get(dnsSd->FPoll)->timeout_update(timer, nullptr);
        dnsSd->Forget();
        if (dnsSd->FClient) ::avahi_client_free(dnsSd->FClient);
        dnsSd->FClient = nullptr;
        dnsSd->Connect();
    }
};

TVexDnsSd::TVexDnsSd(const TVexStatistics& statistics, const TVexExclusive& exclusive)
    : FStatistics(statistics), FExclusive(exclusive) {}

TVexDnsSd::~TVexDnsSd() {
    if (!FPoll) return;
    // The thread is gone once stop returns: what follows runs alone.
    ::avahi_threaded_poll_stop(FPoll);
    const AvahiPoll* api = ::avahi_threaded_poll_get(FPoll);
    // Freeing the group withdraws the records: the daemon says goodbye for them at once.
    if (FGroup) ::avahi_entry_group_free(FGroup);
    if (FClient) ::avahi_client_free(FClient);
    if (FWatch) api->watch_free(FWatch);
    if (FHoldTimer) api->timeout_free(FHoldTimer);
    if (FReconnectTimer) api->timeout_free(FReconnectTimer);
    ::avahi_threaded_poll_free(FPoll);
}

bool TVexDnsSd::ValidName(const std::string& name) {
    return !name.empty() && name.size() <= MaxNameBytes && VexValidUtf8(name) &&
           ::avahi_is_valid_service_name(name.c_str());
}

std::string TVexDnsSd::DefaultName(const std::string& host) {
    std::string name = "vexmon on " + host;
    if (name.size() <= MaxNameBytes) return name;
    size_t end = MaxNameBytes;
    // Not inside a character: back over continuation bytes to the start of the one cut.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

std::vector<std::string> TVexDnsSd::Items() const {
    std::string holder = "off";
    if (FExclusive.Enabled()) holder = FExclusive.Holder(TVexExclusive::TClock::now()) ? "held" : "none";
    const bool serving = FStatistics.Link() == EVexLinkState::Serving;
    std::vector<std::string> items = {"txtvers=1",
                                      "model=" + FStatistics.DeviceModel(),
                                      "ident=" + FStatistics.DeviceIdent(),
                                      "link=" + FStatistics.DeviceName(),
                                      std::string("state=") + (serving ? "serving" : "looking"),
                                      "holder=" + holder};
    // An item is one length byte and its text: a long device path is cut rather than lose the record.
    for (std::string& item : items)
        if (item.size() > MaxItemBytes) item.resize(MaxItemBytes);
    return items;
}

void TVexDnsSd::StatusChanged() {
    FWake.Signal();
}

void TVexDnsSd::Say(const std::string& line, bool always) const {
    if (always || FSettings.Verbose) VexConsoleLine("Server: DNS-SD: " + line);
}

void TVexDnsSd::Start(const TSettings& settings) {
    FSettings = settings;
    FName = settings.Name;
    if (!settings.Rfc2217Port.empty() && !VexParsePort(settings.Rfc2217Port, FRfc2217)) FRfc2217 = 0;
    InterfaceOf(settings.BindAddress, FInterface, FProtocol);
    if (FWake.Descriptor() < 0) {
        Say("not published (" + FWake.Error().message() + ")", true);
        return;
    }
    FPoll = ::avahi_threaded_poll_new();
    if (!FPoll) {
        Say("not published (no memory for avahi's event loop)", true);
        return;
    }
    const AvahiPoll* api = ::avahi_threaded_poll_get(FPoll);
    FWatch = api->watch_new(api, FWake.Descriptor(), AVAHI_WATCH_IN, TVexDnsSdCalls::Wake, this);
    FHoldTimer = api->timeout_new(api, nullptr, TVexDnsSdCalls::HoldLapse, this);
    FReconnectTimer = api->timeout_new(api, nullptr, TVexDnsSdCalls::Reconnect, this);
    if (!FWatch || !FHoldTimer || !FReconnectTimer) {
        Say("not published (avahi's event loop refused a watch)", true);
        return;
    }
    // Nothing else runs on the loop before it starts.
    if (!Connect()) return;
    if (::avahi_threaded_poll_start(FPoll) < 0) Say("not published (avahi's thread did not start)", true);
}

bool TVexDnsSd::Connect() {
    int error = 0;
    // With NO_FAIL a missing daemon is a state (connecting) rather than a failure: the client waits for
    // the daemon's name on the bus, with no timer.
    AvahiClient* client = ::avahi_client_new(::avahi_threaded_poll_get(FPoll), AVAHI_CLIENT_NO_FAIL,
                                             TVexDnsSdCalls::Client, this, &error);
    if (!client) {
        FOff = true;
        Say(std::string("not published: no avahi-daemon to reach (") + ::avahi_strerror(error) + ")", true);
        return false;
    }
    FClient = client;
    return true;
}

void TVexDnsSd::ClientState(AvahiClient* client, int state) {
    // The first call comes from inside avahi_client_new, before it returned the client.
    FClient = client;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        FWaitSaid = true; // a daemon that goes away later is said with -v only
        if (FPublished.empty()) AddServices();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host's own name is being (re)established: the services wait for it.
        if (FGroup) ::avahi_entry_group_reset(FGroup);
        FPublished.clear();
        break;
    case AVAHI_CLIENT_CONNECTING:
        Forget();
        if (!FWaitSaid) Say("no avahi-daemon is running; published once it starts", true);
        FWaitSaid = true;
        break;
    case AVAHI_CLIENT_FAILURE:
        if (::avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            Say("avahi-daemon went away; published again once it is back", false);
            Forget();
            struct timeval now {};
            ::avahi_threaded_poll_get(FPoll)->timeout_update(FReconnectTimer,
                                                             ::avahi_elapse_time(&now, 0, 0));
        } else {
            FOff = true;
            Say(std::string("not published (") + ::avahi_strerror(::avahi_client_errno(client)) + ")", true);
        }
        break;
    default:
        break;
    }
}

void TVexDnsSd::GroupState(int state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        Say("published " + Quoted(FName) + " (" + ServiceType + " port " + std::to_string(FSettings.Port) +
                (FRfc2217 ? std::string(", ") + Rfc2217Type + " port " + std::to_string(FRfc2217) : "") + ")",
            false);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host on the network has the name: the records are withdrawn already.
        Rename();
        AddServices();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        Say(std::string("not published (") + ::avahi_strerror(::avahi_client_errno(FClient)) + ")", true);
        FPublished.clear();
        break;
    default:
        break;
    }
}

void TVexDnsSd::Rename() {
    char* next = ::avahi_alternative_service_name(FName.c_str());
    if (!next) return;
    Say("the name " + Quoted(FName) + " is taken; publishing as " + Quoted(next), false);
    FName = next;
    ::avahi_free(next);
    if (FGroup) ::avahi_entry_group_reset(FGroup);
    FPublished.clear();
}

void TVexDnsSd::AddServices() {
    if (FOff || !FClient) return;
    if (!FGroup) FGroup = ::avahi_entry_group_new(FClient, TVexDnsSdCalls::Group, this);
    if (!FGroup) {
        Say(std::string("not published (") + ::avahi_strerror(::avahi_client_errno(FClient)) + ")", true);
        return;
    }
    if (FName.empty()) FName = DefaultName(::avahi_client_get_host_name(FClient));
    const std::vector<std::string> items = Items();
    const TTxt txt(items);
    const auto flags = static_cast<AvahiPublishFlags>(0);
    const auto iface = static_cast<AvahiIfIndex>(FInterface);
    const auto proto = static_cast<AvahiProtocol>(FProtocol);
    for (int renames = 0; renames <= MaxRenames; ++renames) {
        // A name this daemon publishes for someone else collides here, at once.
        int result =
            ::avahi_entry_group_add_service_strlst(FGroup, iface, proto, flags, FName.c_str(), ServiceType,
                                                   nullptr, nullptr, FSettings.Port, txt.List);
        if (result == 0 && FRfc2217) {
            result =
                ::avahi_entry_group_add_service_strlst(FGroup, iface, proto, flags, FName.c_str(),
                                                       Rfc2217Type, nullptr, nullptr, FRfc2217, txt.List);
            if (result == 0)
                result = ::avahi_entry_group_add_service_subtype(FGroup, iface, proto, flags, FName.c_str(),
                                                                 Rfc2217Type, nullptr, Rfc2217Subtype);
        }
        if (result == AVAHI_ERR_COLLISION) {
            Rename();
            continue;
        }
        if (result == 0) result = ::avahi_entry_group_commit(FGroup);
        if (result < 0) {
            Say(std::string("not published (") + ::avahi_strerror(result) + ")", true);
            ::avahi_entry_group_reset(FGroup);
            return;
        }
        FPublished = items;
        ArmHoldTimer();
        return;
    }
    Say("not published (no free name after " + std::to_string(MaxRenames) + " tries)", true);
}

void TVexDnsSd::Forget() {
    // A group of a client that lost its daemon is of no use to the next one.
    if (FGroup) ::avahi_entry_group_free(FGroup);
    FGroup = nullptr;
    FPublished.clear();
}

void TVexDnsSd::Refresh() {
    // At the stop the records go with the group; the last state they said stays until then.
    if (FStatistics.Link() == EVexLinkState::Stopping) return;
    ArmHoldTimer();
    const std::vector<std::string> items = Items();
    if (!FGroup || FPublished.empty() || items == FPublished) return;
    const TTxt txt(items);
    const auto flags = static_cast<AvahiPublishFlags>(0);
    const auto iface = static_cast<AvahiIfIndex>(FInterface);
    const auto proto = static_cast<AvahiProtocol>(FProtocol);
    int result = ::avahi_entry_group_update_service_txt_strlst(FGroup, iface, proto, flags, FName.c_str(),
                                                               ServiceType, nullptr, txt.List);
    if (result == 0 && FRfc2217)
        result = ::avahi_entry_group_update_service_txt_strlst(FGroup, iface, proto, flags, FName.c_str(),
                                                               Rfc2217Type, nullptr, txt.List);
    if (result < 0) {
        Say(std::string("TXT record not updated (") + ::avahi_strerror(result) + ")", false);
        return;
    }
    FPublished = items;
}

void TVexDnsSd::ArmHoldTimer() {
    const AvahiPoll* api = ::avahi_threaded_poll_get(FPoll);
    const auto now = TVexExclusive::TClock::now();
    const auto until = FExclusive.Enabled() ? FExclusive.HeldUntil(now) : std::nullopt;
    if (!until) {
        api->timeout_update(FHoldTimer, nullptr); // nothing can lapse: no deadline at all
        return;
    }
    // Just after the lapse, so that the holder is gone when asked.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
    struct timeval when {};
    api->timeout_update(FHoldTimer, ::avahi_elapse_time(&when, static_cast<unsigned>(ms > 0 ? ms : 0), 0));
}

} // namespace VexServer
