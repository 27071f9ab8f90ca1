#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/VexEndpoint.h"

namespace VexServer {

// Where the relay's replies go. The client: the sender of the most recent admitted datagram (of any
// length), with the local address its request came to, which the replies leave from; set only by the
// receiving thread. Beside it a few extra destinations that get a copy of every reply and whose
// datagrams never move the client (observers, say): added and removed by any thread (under a lock of
// their own), read by the sender without one.
class TVexReplyDestinations {
public:
    static constexpr size_t MaxExtras = 8;

    // The receiving thread only.
    void SetClient(const TVexRoute& route) { FClient.Store(route); }
    // None until the first datagram was admitted.
    std::optional<TVexRoute> Client() const {
        const TVexRoute route = FClient.Load();
        if (route.Empty()) return std::nullopt;
        return route;
    }

    // A slot number, or -1 when all MaxExtras are taken.
    int AddExtra(const TVexRoute& route);
    void RemoveExtra(int slot);

    // f(route) for the client (when there is one) and then each extra destination, on the calling thread.
    template <class F> void ForEach(F&& f) const {
        if (const auto client = Client()) f(*client);
        if (FExtras.load(std::memory_order_acquire) == 0) return;
        for (size_t i = 0; i < MaxExtras; ++i)
            if (FUsed[i].load(std::memory_order_acquire)) f(FExtra[i].Load());
    }

private:
    TVexAtomicValue<TVexRoute> FClient;
    std::mutex FLock; // of the writers of the extras: a leaf
    std::atomic<size_t> FExtras{0};
    std::array<std::atomic<bool>, MaxExtras> FUsed{};
    std::array<TVexAtomicValue<TVexRoute>, MaxExtras> FExtra;
};

} // namespace VexServer
