#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/VexEndpoint.h"
#include "server/VexAnswerTimes.h"
#include "server/VexRateHistory.h"

namespace VexServer {

// What the relay does, for the statistics line and for systemd.
enum class EVexLinkState : uint8_t { Starting, Serving, Looking, Stopping };
// "starting", "serving", "looking", "stopping"
const char* VexLinkStateName(EVexLinkState state);

// Told when the client, the device or the link state changes, on the thread that changed it: it must
// not block.
class IVexStatusObserver {
public:
    virtual void StatusChanged() = 0;

protected:
    ~IVexStatusObserver() = default;
};

// The relay's counters and status. The relay threads write them; any thread may read them at any
// moment, so every field is atomic or behind FLock (which no thread takes on the request path).
class TVexStatistics {
public:
    // The counters, in the order the statistics line gives them. A new counter is one more name here.
    static constexpr std::array CounterNames = {
        std::string_view("datagrams_in"),      // every datagram that reached the server's socket
        std::string_view("datagrams_out"),     // replies sent
        std::string_view("bytes_in"),          // of the datagrams received, headers included
        std::string_view("bytes_out"),         // of the replies sent, headers included
        std::string_view("relayed"),           // datagrams whose command went to the device
        std::string_view("dropped_short"),     // 0 or 1 bytes: no command
        std::string_view("dropped_refused"),   // sender outside the -a networks
        std::string_view("dropped_exclusive"), // another client holds the instrument (-x)
        std::string_view("dropped_command"),   // the link could not take the command
        std::string_view("dropped_no_device"), // while the device was being looked for
        std::string_view("dropped_stale"),     // waited in the socket longer than a request may
        std::string_view("dropped_overflow"),  // the system dropped it at the socket's full buffer
        std::string_view("device_bytes"),      // output of the device
        std::string_view("link_overflow"),     // a UDP link's replies the system dropped at its full buffer
        std::string_view("recoveries"),        // times the device was found again after a break
        std::string_view("stream_connections"),   // TCP and RFC 2217 connections taken
        std::string_view("stream_refused"),       // refused by -a, or with every observer place taken
        std::string_view("stream_bytes_in"),      // command bytes of the TCP holder
        std::string_view("stream_dropped_bytes"), // device output a connection did not read in time
        std::string_view("settings_kept"),        // RFC 2217 settings answered while the line kept its own
        std::string_view("observer_copies"),      // reply copies sent to observers
        std::string_view("observer_lost"),        // copies the system would not take at once
    };

    // A counter by its name, looked up when compiling, so a misspelt name does not build:
    // statistics.Add("dropped_short").
    class TCounter {
    public:
        consteval TCounter(const char* name) : Index(Find(name)) {}
        const size_t Index;

    private:
        static consteval size_t Find(std::string_view name) {
            for (size_t i = 0; i < CounterNames.size(); ++i)
                if (CounterNames[i] == name) return i;
            throw "not a counter name";
        }
    };

    TVexStatistics();

    // One locked add on the request path. Release: a datagram is counted in (datagrams_in) before its
    // outcome, on the same thread, so a reader that sees the outcome (Fields, with acquire) sees it counted
    // in as well.
    void Add(TCounter counter, uint64_t amount = 1) {
        // The index is known when compiling: other counters pay nothing for the history.
        if (FKeepHistory && IsCharted(counter.Index))
            FHistory.Note(TVexRateHistory::Now(), [this] { return Charted(); });
        FCounts[counter.Index].fetch_add(amount, std::memory_order_release);
    }
    uint64_t Value(TCounter counter) const { return FCounts[counter.Index].load(std::memory_order_relaxed); }
    // Every counter, in the order of CounterNames, read so that they add up as the statistics line's do.
    std::array<uint64_t, CounterNames.size()> Counts() const;

    // The sender of the last relayed datagram, where replies go (a client is its address and port: two
    // programs on one host are two clients, and so is one program started again). One thread sets it.
    void SetClient(const TVexEndpoint& client);
    std::optional<TVexEndpoint> Client() const;
    // The device that serves (its link specification and model identifier, and the identity it keeps in
    // its memory); empty while there is none. identity: what the device's memory says it is, as
    // "name=value" texts for the status page.
    void SetDevice(const std::string& name, const std::string& model, const std::string& ident = {},
                   std::vector<std::string> identity = {});
    std::string DeviceName() const;
    std::string DeviceModel() const;
    std::string DeviceIdent() const;
    // The three together, never half of a new device.
    struct TDevice {
        std::string Name, Model;
        std::vector<std::string> Identity;
    };
    TDevice Device() const;
    void SetLink(EVexLinkState state);
    EVexLinkState Link() const { return FLink.load(); }
    uint64_t UptimeSeconds() const;

    // Counts a relay thread as alive for as long as it lives (a watchdog asks).
    class TAlive {
    public:
        explicit TAlive(TVexStatistics& statistics) : FStatistics(statistics) { ++FStatistics.FAlive; }
        ~TAlive() { --FStatistics.FAlive; }
        TAlive(const TAlive&) = delete;
        TAlive& operator=(const TAlive&) = delete;

    private:
        TVexStatistics& FStatistics;
    };
    int32_t AliveThreads() const { return FAlive.load(); }

    // Every observer is told of every change, in the order they were added (the notifier, and the
    // DNS-SD publisher with --dns-sd). Borrowed; added and removed
    // while no relay thread runs, so the list needs no lock.
    void AddObserver(IVexStatusObserver& observer);
    void RemoveObserver(IVexStatusObserver& observer);

    // The clients that get a copy of the relay's traffic without holding the instrument: the one place
    // that counts them, told by whoever adds or removes one.
    void SetObserverCount(uint32_t count) { FObserverCount.store(count, std::memory_order_relaxed); }
    uint32_t ObserverCount() const { return FObserverCount.load(std::memory_order_relaxed); }

    // For the HTTP pages, kept by the relay as it counts (no timer), switched on before the relay
    // threads start or never: per-second totals of the charted counters (datagrams in, datagrams out,
    // device bytes), and the device's answer times.
    static constexpr std::array ChartedNames = {std::string_view("datagrams_in"),
                                                std::string_view("datagrams_out"),
                                                std::string_view("device_bytes")};
    void KeepHistory() {
        FKeepHistory = true;
        // The totals at the start: whatever is counted from now on falls in some second.
        FHistory.Note(TVexRateHistory::Now(), [this] { return Charted(); });
    }
    bool KeepsHistory() const { return FKeepHistory; }
    // A command went to the device; the device's output came.
    void CommandWritten() {
        if (FKeepHistory) FAnswers.Asked(TVexAnswerTimes::Now());
    }
    void DeviceOutput() {
        if (FKeepHistory && FAnswers.Pending()) FAnswers.Answered(TVexAnswerTimes::Now());
    }
    TVexAnswerTimes::TSnapshot AnswerTimes() const { return FAnswers.Snapshot(); }
    // The last TVexRateHistory::Seconds seconds, oldest first, up to the current one.
    std::vector<TVexRateHistory::TValues> History() const {
        return FHistory.PerSecond(TVexRateHistory::Now(), Charted());
    }

    // Every counter, then client, holder (the text given), device, model, link and uptime_s, as
    // name=value fields separated by spaces; a value with a space, a quote or a control character is quoted
    // (VexFieldValue). datagrams_in is read last: relayed plus the dropped fields never exceed it.
    std::string Fields(const std::string& holder) const;

private:
    void Changed() const;
    static constexpr size_t CounterIndex(std::string_view name) {
        for (size_t i = 0; i < CounterNames.size(); ++i)
            if (CounterNames[i] == name) return i;
        throw "not a counter name"; // a charted name that is none does not build
    }
    static constexpr bool IsCharted(size_t index) {
        for (std::string_view name : ChartedNames)
            if (CounterIndex(name) == index) return true;
        return false;
    }
    TVexRateHistory::TValues Charted() const {
        TVexRateHistory::TValues values{};
        for (size_t i = 0; i < ChartedNames.size(); ++i)
            values[i] = FCounts[CounterIndex(ChartedNames[i])].load(std::memory_order_relaxed);
        return values;
    }

    const std::chrono::steady_clock::time_point FStart;
    std::array<std::atomic<uint64_t>, CounterNames.size()> FCounts{};
    TVexAtomicEndpoint FClient; // empty for none
    std::atomic<EVexLinkState> FLink{EVexLinkState::Starting};
    std::atomic<int32_t> FAlive{0};
    std::vector<IVexStatusObserver*> FObservers;
    std::atomic<uint32_t> FObserverCount{0};
    bool FKeepHistory = false;
    TVexRateHistory FHistory;
    TVexAnswerTimes FAnswers;
    mutable std::mutex FLock; // guards the four below
    std::string FDevice;
    std::string FModel;
    std::string FIdent;
    std::vector<std::string> FIdentity;
};

static_assert(TVexStatistics::ChartedNames.size() == TVexRateHistory::Width);

// A value of a name=value field: as it is, or in double quotes when it is empty or holds a space, a quote,
// a backslash or a control character; inside them \" and VexEscapedText's escapes (\\, \n, \r, \t, \x1b).
std::string VexFieldValue(std::string_view value);

} // namespace VexServer
