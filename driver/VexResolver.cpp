#include "driver/VexResolver.h"

#include <memory>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <signal.h>

#include "base/VexThread.h"

namespace {

// One look-up, shared by the caller and the resolver's notification: a caller that a stop sent away
// must not free what the resolver still writes, so the last of the two to let go frees it.
struct TLookupState {
    explicit TLookupState(const std::string& host) : Host(host) {
        Hints.ai_family = AF_UNSPEC;
        Hints.ai_socktype = SOCK_DGRAM;
        Request.ar_name = Host.c_str();
        Request.ar_request = &Hints;
    }
    ~TLookupState() {
        if (Request.ar_result) ::freeaddrinfo(Request.ar_result);
    }
    TLookupState(const TLookupState&) = delete;
    TLookupState& operator=(const TLookupState&) = delete;

    const std::string Host;
    addrinfo Hints{};
    gaicb Request{};
    TVexWake Done;
};

// The notification's share, handed to the resolver as a plain pointer and taken back by Finished (or by
// the caller when the request was withdrawn before it ran, and so never notifies).
using TShare = std::shared_ptr<TLookupState>;

void Finished(sigval value) {
    const std::unique_ptr<TShare> share(static_cast<TShare*>(value.sival_ptr));
    (*share)->Done.Signal();
}

std::vector<TVexAddress> Addresses(const addrinfo* found) {
    std::vector<TVexAddress> result;
    for (const addrinfo* p = found; p; p = p->ai_next) {
        const auto endpoint = TVexEndpoint::FromSystem(p->ai_addr, p->ai_addrlen);
        if (!endpoint) continue;
        bool seen = false;
        for (const TVexAddress& a : result)
            seen = seen || a == endpoint->Address();
        if (!seen) result.push_back(endpoint->Address());
    }
    return result;
}

} // namespace

TVexLookup VexLookUpHost(const std::string& host, std::stop_token stop) {
    TVexLookup lookup;
    if (host.empty()) return lookup;
    if (const auto numeric = TVexAddress::Parse(host)) {
        lookup.Addresses.push_back(*numeric);
        return lookup;
    }
    if (stop.stop_requested()) {
        lookup.Stopped = true;
        return lookup;
    }
    const auto state = std::make_shared<TLookupState>(host);
    if (state->Done.Error()) return lookup;
    auto share = std::make_unique<TShare>(state);
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = Finished;
    notify.sigev_value.sival_ptr = share.get();
    gaicb* list[1] = {&state->Request};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) != 0) return lookup; // not queued: never notifies
    TShare* notification = share.release(); // the resolver's from now on
    TVexWake stopped;
    const std::stop_callback wake(stop, [&stopped] { stopped.Signal(); });
    const TVexResult<short> waited = VexPollWith(state->Done.Descriptor(), POLLIN, stopped, -1);
    if (waited.Ok() && waited.Value() != 0) {
        if (::gai_error(&state->Request) == 0) lookup.Addresses = Addresses(state->Request.ar_result);
        return lookup;
    }
    // Stopped (or the wait failed): a request not yet started is withdrawn and never notifies, so its
    // share comes back; one under way finishes on the resolver's thread, which then lets go of it.
    lookup.Stopped = stop.stop_requested();
    if (::gai_cancel(&state->Request) == EAI_CANCELED) const std::unique_ptr<TShare> back(notification);
    return lookup;
}

TVexAddress VexPreferredAddress(const std::vector<TVexAddress>& addresses) {
    for (const TVexAddress& a : addresses)
        if (a.IsV4()) return a;
    return addresses.empty() ? TVexAddress() : addresses.front();
}
