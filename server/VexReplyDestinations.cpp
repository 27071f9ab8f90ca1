#include "server/VexReplyDestinations.h"

namespace VexServer {

int TVexReplyDestinations::AddExtra(const TVexRoute& route) {
    const std::lock_guard guard(FLock);
    for (size_t i = 0; i < MaxExtras; ++i) {
        if (FUsed[i].load(std::memory_order_relaxed)) continue;
        // The route before the mark: a sender that sees the slot used reads a whole route.
        FExtra[i].Store(route);
        FUsed[i].store(true, std::memory_order_release);
        FExtras.fetch_add(1, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void TVexReplyDestinations::RemoveExtra(int slot) {
    const std::lock_guard guard(FLock);
    if (slot < 0 || static_cast<size_t>(slot) >= MaxExtras || !FUsed[slot].load(std::memory_order_relaxed)) return;
    FUsed[slot].store(false, std::memory_order_release);
    FExtras.fetch_sub(1, std::memory_order_release);
}

} // namespace VexServer
