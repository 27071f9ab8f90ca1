#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "discovery/VexLinkSpec.h"
#include "driver/VexLinkOutput.h"
#include "driver/VexLinkState.h"

// What a transport sees of the link that owns it: its specification (read-only), the settings it
// follows, a way to report that it broke, and where its device output goes. Borrowed from the link,
// which outlives its transport.
class TVexSockContext {
public:
    // The link's own fields, read when used: the server may change the trace mask while a link serves.
    struct TSettings {
        const std::atomic<uint16_t>& TraceMask;
        const double& Latency; // s
        const std::atomic<bool>& PaceOutput;
        int32_t MaxRead; // also the capacity of a transport's receive queue
    };

    TVexSockContext(const TVexLinkSpec& spec, const TSettings& settings, TVexLinkState& state,
                    TVexLinkOutput& output)
        : FSpec(spec), FSettings(settings), FState(state), FOutput(output) {}
    TVexSockContext(const TVexSockContext&) = delete;
    TVexSockContext& operator=(const TVexSockContext&) = delete;

    const TVexLinkSpec& Spec() const { return FSpec; }
    uint16_t TraceMask() const { return FSettings.TraceMask.load(); }
    double Latency() const { return FSettings.Latency; }
    // While serving, a simulated device hands its output on no faster than its serial line would.
    bool PaceOutput() const { return FSettings.PaceOutput.load(); }
    int32_t MaxRead() const { return FSettings.MaxRead; }

    // The device went away or the transport's reader ended: the link is broken, for reason.
    void SetBroken(const std::string& reason) { FState.SetBroken(reason); }
    bool RecordBroken(const std::string& reason) { return FState.RecordBroken(reason); }
    void AnnounceBroken() { FState.AnnounceBroken(); }
    bool Broken() const { return FState.Broken(); }

    // Device output: to the link's sink while it has one (see TVexLinkOutput).
    bool Sinking() const { return FOutput.Sinking(); }
    template <class TQueueFn> void Deliver(const char* data, size_t size, TQueueFn queue) {
        FOutput.Deliver(data, size, queue);
    }
    template <class TTakeFn> void DeliverWith(TTakeFn take) { FOutput.DeliverWith(take); }
    // Datagrams of device output that the system dropped before the transport could take them.
    void Lost(uint64_t datagrams) { FOutput.Lost(datagrams); }

private:
    const TVexLinkSpec& FSpec;
    const TSettings FSettings;
    TVexLinkState& FState;
    TVexLinkOutput& FOutput;
};
