#include "driver/VexResolver.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <thread>
#include <system_error>
#include <utility>
#include <vector>

#include "base/VexThread.h"

namespace {

// One look-up, shared by the caller and the thread that runs it: a caller that a stop sent away must not
// free what the thread still writes, so whichever lets go last frees it.
struct TLookupState {
    explicit TLookupState(std::string host) : Host(std::move(host)) {}
    ~TLookupState() {
        if (Found) ::freeaddrinfo(Found);
    }
    TLookupState(const TLookupState&) = delete;
    TLookupState& operator=(const TLookupState&) = delete;

    void Run() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        Error = ::getaddrinfo(Host.c_str(), nullptr, &hints, &Found);
        Finished.store(true, std::memory_order_release);
        Done.Signal();
    }

    const std::string Host;
    addrinfo* Found = nullptr; // written by the thread before Finished
    int Error = 0;
    std::atomic<bool> Finished{false};
    TVexWake Done;
};

// The threads that run look-ups. Each is joined once its look-up has finished, by the next look-up that
// starts; one that a stop left behind runs on until the system's look-up ends, needing nothing but its
// own state. At the process's end the threads still under way are let go, as the process ends with them.
class TLookupThreads {
public:
    ~TLookupThreads() {
        std::lock_guard guard(FLock);
        for (TRunning& running : FRunning)
            if (running.State->Finished.load(std::memory_order_acquire))
                running.Thread.join();
            else
                running.Thread.detach();
    }

    // False when no thread could be started.
    bool Start(const std::shared_ptr<TLookupState>& state) {
        std::lock_guard guard(FLock);
        const auto finished = std::remove_if(FRunning.begin(), FRunning.end(), [](TRunning& running) {
            if (!running.State->Finished.load(std::memory_order_acquire)) return false;
            running.Thread.join(); // it has signalled its end: it leaves at once
            return true;
        });
        FRunning.erase(finished, FRunning.end());
        try {
            FRunning.push_back({std::thread([state] { state->Run(); }), state});
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    struct TRunning {
        std::thread Thread;
        std::shared_ptr<TLookupState> State;
    };
    std::mutex FLock;
    std::vector<TRunning> FRunning;
};

TLookupThreads& LookupThreads() {
    static TLookupThreads threads;
    return threads;
}

std::vector<TVexAddress> Addresses(const addrinfo* found) {
    std::vector<TVexAddress> result;
    for (const addrinfo* p = found; p; p = p->ai_next) {
        const auto endpoint = TVexEndpoint::FromSystem(p->ai_addr, p->ai_addrlen);
        if (!endpoint) continue;
        if (std::find(result.begin(), result.end(), endpoint->Address()) == result.end())
            result.push_back(endpoint->Address());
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
    if (state->Done.Error() || !LookupThreads().Start(state)) return lookup;
    TVexWake stopped;
    const std::stop_callback wake(stop, [&stopped] { stopped.Signal(); });
    const TVexResult<short> waited = VexPollWith(state->Done.Descriptor(), POLLIN, stopped, -1);
    if (waited.Ok() && waited.Value() != 0 && state->Finished.load(std::memory_order_acquire)) {
        if (state->Error == 0) lookup.Addresses = Addresses(state->Found);
        return lookup;
    }
    // Stopped (or the wait failed): the thread finishes on its own, and frees the state if it is last.
    lookup.Stopped = stop.stop_requested();
    return lookup;
}

TVexAddress VexPreferredAddress(const std::vector<TVexAddress>& addresses) {
    for (const TVexAddress& a : addresses)
        if (a.IsV4()) return a;
    return addresses.empty() ? TVexAddress() : addresses.front();
}
