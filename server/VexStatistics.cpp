/*
 * Keeps the relay's counts and status for other threads to read, and turns them into one line of
 * text. A setter stores the new value first and then calls Changed, so an observer that reads back
 * at once finds the new state. The device texts share FLock, while the client, the link state and
 * the counters are atomic. Fields gathers it all: the counters through Counts, then client, device
 * and link, with free text quoted where a space would split a field.
 */
#include "server/VexStatistics.h"

#include <algorithm>
#include <utility>

#include "base/VexText.h"
#include "server/VexAccess.h"

namespace VexServer {

const char* VexLinkStateName(EVexLinkState state) {
    switch (state) {
    case EVexLinkState::Starting:
        return "starting";
    case EVexLinkState::Serving:
        return "serving";
    case EVexLinkState::Looking:
        return "looking";
    case EVexLinkState::Stopping:
        return "stopping";
    }
    // Reached only by a value outside the enumeration. With no default label above, a compiler can
    // warn when a new state has no case.
    return "unknown";
}

std::string VexFieldValue(std::string_view value) {
    // An empty value counts as not plain, so it comes out as a pair of quotes and not as nothing
    // after the equals sign.
    bool plain = !value.empty();
    for (char c : value)
        if (c == ' ' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            plain = false;
    if (plain) return std::string(value);
    // Control characters escaped: the line stays one line, and a terminal shows it as it is.
    std::string quoted = "\"";
    // One character at a time, since the quote needs an escape of its own here: a b"c becomes "a
    // b\"c".
    for (char c : value)
        quoted += c == '"' ? std::string("\\\"") : VexEscapedText(std::string_view(&c, 1));
    return quoted + "\"";
}

TVexStatistics::TVexStatistics() : FStart(std::chrono::steady_clock::now()) {}

// Walks the list without a lock, on the caller's thread. An observer must not add or remove
// observers from StatusChanged, as that would invalidate this loop.
void TVexStatistics::Changed() const {
    for (IVexStatusObserver* observer : FObservers)
        observer->StatusChanged();
}

void TVexStatistics::AddObserver(IVexStatusObserver& observer) {
    if (std::find(FObservers.begin(), FObservers.end(), &observer) == FObservers.end())
        FObservers.push_back(&observer);
}

void TVexStatistics::RemoveObserver(IVexStatusObserver& observer) {
    FObservers.erase(std::remove(FObservers.begin(), FObservers.end(), &observer), FObservers.end());
}

void TVexStatistics::SetClient(const TVexEndpoint& client) {
    FClient.Store(client);
    Changed();
}

// Loaded once, so the endpoint tested for empty is the very one returned.
std::optional<TVexEndpoint> TVexStatistics::Client() const {
    TVexEndpoint client = FClient.Load();
    if (client.Empty()) return std::nullopt;
    return client;
}

void TVexStatistics::SetDevice(const std::string& name, const std::string& model, const std::string& ident,
                               std::vector<std::string> identity) {
    {
        const std::lock_guard guard(FLock);
        FDevice = name;
        FModel = model;
        FIdent = ident;
        FIdentity = std::move(identity);
    }
    // Called after the guard's block has ended: FLock is not recursive, so an observer that asks
    // for DeviceName or Device from StatusChanged would otherwise lock it twice on one thread.
    Changed();
}

std::string TVexStatistics::DeviceName() const {
    const std::lock_guard guard(FLock);
    return FDevice;
}

std::string TVexStatistics::DeviceModel() const {
    const std::lock_guard guard(FLock);
    return FModel;
}

std::string TVexStatistics::DeviceIdent() const {
    const std::lock_guard guard(FLock);
    return FIdent;
}

TVexStatistics::TDevice TVexStatistics::Device() const {
    const std::lock_guard guard(FLock);
    return {FDevice, FModel, FIdentity};
}

void TVexStatistics::SetLink(EVexLinkState state) {
    FLink = state;
    Changed();
}

uint64_t TVexStatistics::UptimeSeconds() const {
    const auto up = std::chrono::steady_clock::now() - FStart;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

std::array<uint64_t, TVexStatistics::CounterNames.size()> TVexStatistics::Counts() const {
    // datagrams_in last: every outcome read was counted in before it (see Add), so relayed and the dropped
    // fields never add up to more than it, and to as much once nothing is on its way.
    constexpr size_t in = TCounter("datagrams_in").Index;
    std::array<uint64_t, CounterNames.size()> counts{};
    // The acquire here pairs with the release in Add. If relayed is read as 8, the eight datagrams
    // behind it are already in the datagrams_in read below, which may show 9 but not 7.
    for (size_t i = 0; i < CounterNames.size(); ++i)
        if (i != in) counts[i] = FCounts[i].load(std::memory_order_acquire);
    counts[in] = FCounts[in].load(std::memory_order_relaxed);
    return counts;
}

std::string TVexStatistics::Fields(const std::string& holder) const {
    const auto counts = Counts();
    std::string line;
    for (size_t i = 0; i < CounterNames.size(); ++i) {
        line += i == 0 ? "" : " ";
        line += std::string(CounterNames[i]) + "=" + std::to_string(counts[i]);
    }
    const auto client = Client();
    std::string device, model;
    {
        const std::lock_guard guard(FLock); // the pair of one device, never half of a new one
        device = FDevice;
        model = FModel;
    }
    line += " client=" + VexFieldValue(client ? client->Text() : "none");
    line += " holder=" + VexFieldValue(holder);
    line += " device=" + VexFieldValue(device.empty() ? "none" : device);
    line += " model=" + VexFieldValue(model.empty() ? "none" : model);
    line += std::string(" link=") + VexLinkStateName(Link());
    line += " uptime_s=" + std::to_string(UptimeSeconds());
    return line;
}

} // namespace VexServer
