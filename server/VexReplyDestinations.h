#pragma once
#include <optional>

#include "base/VexEndpoint.h"

namespace VexServer {

// Where the relay's replies go: the sender of the most recent admitted datagram (of any length), with
// the local address its request came to, which the replies leave from. Set only by the receiving
// thread, read by whichever thread sends the device's output. Observers get their copies elsewhere
// (the observe port's queue), so that the client's replies never wait for them.
class TVexReplyDestinations {
public:
    // The receiving thread only.
    void SetClient(const TVexRoute& route) { FClient.Store(route); }
    // None until the first datagram was admitted.
    std::optional<TVexRoute> Client() const {
        const TVexRoute route = FClient.Load();
        if (route.Empty()) return std::nullopt;
        return route;
    }

private:
    TVexAtomicValue<TVexRoute> FClient;
};

} // namespace VexServer
