/*
 * Collects the servers one DNS-SD browse turns up and formats each as a line of fields. The
 * caller's thread runs avahi's event loop itself, so the callbacks run inside avahi calls on that
 * thread and share one TBrowse without a lock. Each service the browser reports gets an entry and
 * a resolver of its own; the resolver's answer fills in the address, port and TXT values or drops
 * the entry. The loop turns until the browse is done, fails, is stopped or runs out of time, and
 * entries that have an address by then are returned.
 */
#include "server/VexDnsSdBrowse.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <net/if.h>
#include <tuple>

#include "base/VexText.h"
#include "server/VexDnsSd.h"

namespace VexServer {

namespace {
using TClock = std::chrono::steady_clock;

// A name or TXT value as the line shows it: as it is when it is text (UTF-8, no control bytes).
std::string Shown(const std::string& value) {
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and pass for a control byte.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    return !control && VexValidUtf8(value) ? value : VexPrintable(value);
}

// One browse: the services seen, keyed by where they were seen, and the resolves still out.
struct TBrowse {
    using TKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;
    AvahiClient* Client = nullptr;
    // A server seen on two interfaces, or over both IPv4 and IPv6, has an entry for each.
    std::map<TKey, TVexDnsSdFound> Found;
    int Pending = 0;
    bool AllForNow = false;
    std::string Failure;

    // The daemon's "all for now" can come while resolves are out: with two pending, the browse
    // goes on until both have answered. A failure ends it regardless of what is pending.
    bool Done() const { return !Failure.empty() || (AllForNow && Pending == 0); }
};

// Runs on a resolver's first answer, found or failed, and frees the resolver at the end, so each
// one lowers Pending exactly once. The entry may be gone by then if the browser reported a removal
// meanwhile; the answer is then dropped.
void Resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
              AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
              const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
              void* data) {
    auto& browse = *static_cast<TBrowse*>(data);
    --browse.Pending;
    const auto found = browse.Found.find({interface, protocol, name ? name : ""});
    if (event == AVAHI_RESOLVER_FOUND && found != browse.Found.end()) {
        char text[AVAHI_ADDRESS_STR_MAX] = "";
        if (address) ::avahi_address_snprint(text, sizeof text, address);
        found->second.Address = text;
        found->second.Port = port;
        // An item without "=" has a null value and is kept as a key with an empty string. The size
        // is passed on because a TXT value may hold zero bytes. If a key repeats, the one met last
        // in this walk stays.
        for (AvahiStringList* item = txt; item; item = ::avahi_string_list_get_next(item)) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            if (::avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
            found->second.Txt[key] = value ? std::string(value, size) : std::string();
            ::avahi_free(key);
            ::avahi_free(value);
        }
    } else if (found != browse.Found.end()) {
        browse.Found.erase(found); // gone before it could be resolved
    }
    ::avahi_service_resolver_free(resolver);
}

// Keeps Found in step with what the daemon reports. A new service is entered before its resolver
// is made, since Resolved only fills entries that exist. If no resolver can be made, Pending stays
// as it was and the entry, left without an address, is not listed.
void Browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto& browse = *static_cast<TBrowse*>(data);
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        TVexDnsSdFound entry;
        entry.Name = name;
        char ifname[IF_NAMESIZE] = "";
        if (interface >= 0 && ::if_indextoname(static_cast<unsigned>(interface), ifname)) entry.Interface = ifname;
        browse.Found[{interface, protocol, name}] = entry;
        // The address of the protocol it was seen on: an IPv4 server is reached over IPv4.
        if (::avahi_service_resolver_new(browse.Client, interface, protocol, name, type, domain, protocol,
                                         static_cast<AvahiLookupFlags>(0), Resolved, &browse))
            ++browse.Pending;
        break;
    }
    case AVAHI_BROWSER_REMOVE:
        browse.Found.erase({interface, protocol, name});
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        browse.AllForNow = true;
        break;
    case AVAHI_BROWSER_FAILURE:
        browse.Failure = ::avahi_strerror(::avahi_client_errno(browse.Client));
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

// avahi calls this from within avahi_client_new too, before browse.Client is set, so the error is
// read from the client passed in.
void ClientState(AvahiClient* client, AvahiClientState state, void* data) {
    if (state == AVAHI_CLIENT_FAILURE)
        static_cast<TBrowse*>(data)->Failure = ::avahi_strerror(::avahi_client_errno(client));
}
} // namespace

std::string TVexDnsSdFound::Line() const {
    std::string line = "name=" + VexFieldValue(Shown(Name)) + " address=" + VexFieldValue(Address) +
                       " port=" + std::to_string(Port);
    // A key the TXT record lacks is still written, with an empty value, so every line has the same
    // fields in the same order.
    for (const char* key : {"model", "ident", "link", "state", "holder"}) {
        const auto item = Txt.find(key);
        line += std::string(" ") + key + "=" + VexFieldValue(item == Txt.end() ? "" : Shown(item->second));
    }
    return line + " interface=" + VexFieldValue(Interface);
}

std::vector<TVexDnsSdFound> VexDnsSdBrowse(uint32_t timeoutMs, std::stop_token stop, std::string& failure) {
    const std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(::avahi_simple_poll_new(),
                                                                            ::avahi_simple_poll_free);
    if (!poll) {
        failure = "no memory for avahi's event loop";
        return {};
    }
    // Declared ahead of the client and the browser, which hold its address for their callbacks, so
    // it is destroyed after both. The poll likewise outlives the client that runs on it.
    TBrowse browse;
    int error = 0;
    const std::unique_ptr<AvahiClient, void (*)(AvahiClient*)> client(
        ::avahi_client_new(::avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0), ClientState,
                           &browse, &error),
        ::avahi_client_free);
    if (!client) {
        failure = std::string("no avahi-daemon to ask (") + ::avahi_strerror(error) + ")";
        return {};
    }
    browse.Client = client.get();
    const std::unique_ptr<AvahiServiceBrowser, int (*)(AvahiServiceBrowser*)> browser(
        ::avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, TVexDnsSd::ServiceType,
                                    nullptr, static_cast<AvahiLookupFlags>(0), Browsed, &browse),
        ::avahi_service_browser_free);
    if (!browser) {
        failure = ::avahi_strerror(::avahi_client_errno(client.get()));
        return {};
    }
    // The loop's poll returns at once when a stop wakes it.
    const std::stop_callback wake(stop, [&poll] { ::avahi_simple_poll_wakeup(poll.get()); });
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!browse.Done() && !stop.stop_requested()) {
        // What is left is worked out anew each turn, as one turn may handle a single event. It is
        // cut to whole milliseconds, so with 0.4 ms left the loop ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count();
        if (left <= 0 || ::avahi_simple_poll_iterate(poll.get(), static_cast<int>(left)) != 0) break;
    }
    // A failure discards even the servers already resolved. Running out of time or a stop is no
    // failure: what was resolved so far is returned and the caller's string is left alone.
    if (!browse.Failure.empty()) {
        failure = browse.Failure;
        return {};
    }
    std::vector<TVexDnsSdFound> list;
    for (auto& [key, found] : browse.Found)
        if (!found.Address.empty()) list.push_back(std::move(found));
    return list;
}

} // namespace VexServer
