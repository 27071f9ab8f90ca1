#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/VexThread.h"
#include "discovery/VexLinkSpec.h"
#include "driver/VexLinkCommands.h"
#include "driver/VexLinkData.h"
#include "driver/VexLinkIdentity.h"
#include "driver/VexLinkOutput.h"
#include "driver/VexLinkState.h"
#include "driver/VexSock.h"
#include "driver/VexSockContext.h"

// One open instrument connection: its thread serves the command side (TVexLinkCommands), and it opens,
// resets and identifies the device (TVexLinkIdentity); its output goes to a sink (TVexLinkOutput), and it
// knows whether it is broken (TVexLinkState). Its transport sees only a TVexSockContext of it.
class TVexLink : public TVexThread, public IVexLinkPort {
public:
    // Builds the transport of a link; tests hand in fakes, Open uses the table of transports by kind.
    using TSockFactory = std::function<std::unique_ptr<IVexSock>(TVexSockContext& context)>;

    // A connected link for a valid specification, or none; then failure, when given, says why.
    // traceMask is in force from the start, so the reset and identification at open can be traced.
    // A stop request ends the reset and identification at once, and the open fails.
    // With wanted (a multicast link found before), only that instrument is taken.
    static std::unique_ptr<TVexLink> Open(const TVexLinkSpec& spec, uint16_t traceMask = 0,
                                          TVexOpenFailure* failure = nullptr, std::stop_token stop = {},
                                          const TVexDeviceIdentity* wanted = nullptr);

    explicit TVexLink(const TVexLinkSpec& spec, const TSockFactory& factory = {});
    ~TVexLink() override;

    std::string Name() const; // full text of the specification
    bool Connect();
    void Disconnect();
    void Write(const TVexBytes& command, int32_t depth = 0) override;
    int32_t Available();
    // Until the transport has received bytes or timeoutMs has passed; whether bytes are waiting.
    bool WaitAvailable(uint32_t timeoutMs);
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override;    // raises EVexLink
    void Receive(TVexBytes& s, int32_t count, int32_t timeoutMs) override; // never raises; empty on failure
    void Identify(std::string& id, int32_t depth) override;
    bool Accept(const std::string& id);
    // Set before Connect: a multicast link then takes only this instrument, from whichever server that
    // answered has it.
    void Want(const TVexDeviceIdentity& wanted) { FIdentity.Want(wanted); }
    // Who the multicast link found at its last Connect (empty for other kinds, or when it did not
    // identify the device), and at which server; read after Connect, without device traffic.
    const TVexDeviceIdentity& Found() const { return FFound; }
    TVexEndpoint Remote() const { return Sock ? Sock->Remote() : TVexEndpoint{}; }
    void GetIdent(std::string& s);
    // The identity as the open read it, without asking the device: any thread may call it while the
    // link serves (the record changes only at open and close).
    std::string KnownIdent() const { return FIdentity.Ident->Cache; }
    void GetVendor(std::string& s);
    void GetMemo(std::string& s);
    void GetAlias(std::string& s);

    // Device output goes to sink (none: back to the transport's receive queue); what was queued before
    // goes first. Returns once no delivery to the old sink is in progress.
    void SetSink(IVexLinkSink* sink);
    // While a sink is set, a transport that can may leave reading to the caller: it polls
    // InputDescriptor (-1: nothing to poll, the transport reads itself) and calls PumpInput when it is
    // ready. A single thread then relays both ways. Whoever replaces the link wakes that caller.
    int InputDescriptor() const;
    bool PumpInput();
    // Whether the device takes another command now (false while a simulated one's input buffer is
    // full): the caller leaves the next request where it waits until the descriptor has been served.
    bool TakesCommands() const;
    bool Sinking() const { return FOutput.Sinking(); }
    // Borrowed; set while the link serves and cleared (or the link gone) before the observer goes.
    void SetObserver(IVexLinkObserver* observer) { FOutput.SetObserver(observer); }
    IVexLinkObserver* Observer() const { return FOutput.Observer(); }

    // Ends every wait of the link and its transport now (an open in progress fails); used by a stop
    // request from outside and by the destructor.
    void Cancel();
    bool Cancelled() const { return FCancel.stop_requested(); }
    // The link can no longer carry bytes: its thread or its transport's reader ended, or the device went
    // away. Reads fail at once with leBroken; the reason is for the operator.
    void SetBroken(const std::string& reason) { FState.SetBroken(reason); }
    bool Broken() const { return FState.Broken(); }
    std::string BrokenReason() const { return FState.BrokenReason(); }
    // The remote refused a request (port unreachable): the link broke because nobody serves there now.
    bool Refused() const { return Sock && Sock->Refused(); }
    // Until the link is broken or stop is requested; whether it is broken.
    bool WaitBroken(std::stop_token stop) { return FState.WaitBroken(stop); }
    const TVexLinkKind Kind;
    const std::unique_ptr<TVexLinkSpec> Spec;
    std::atomic<int32_t> Chunk{128};
    int32_t Timeout = 100;
    double Latency = 0.001;
    std::string DeviceID;
    std::atomic<bool> NoEcho{false};
    // While serving, a simulated device hands its output on no faster than its serial line would.
    std::atomic<bool> PaceOutput{false};
    std::atomic<uint16_t> TraceMask{0};
    const int32_t MaxRead = 131072;
    std::atomic<bool> Opened{false};
    const std::string Terminators = ">U|!rw";
    // Why the last Connect failed; empty after a success.
    TVexOpenFailure LastFailure;

    // After the drain, "!" is repeated (each time after another drain) only while a read of
    // ResetReadBytes fills within ResetQuietMs; a device that keeps that up cannot hold Connect: after
    // this many rounds the identification goes on.
    static constexpr int32_t ResetReadBytes = 300;
    static constexpr int32_t MaxResetRounds = 20;
    // A USB adapter that does not come back for the second attempt is tried this many more rounds, with
    // a pause between them, before Connect gives up.
    static constexpr int32_t MaxReopenRounds = 5;
    static constexpr uint32_t ReopenPauseMs = 100;
    // Before its reset, the link drains what a device still sends (the rest of a block a killed client
    // asked for) until the line has been quiet for ResetQuietMs, at most ResetDrainBytes (four times the
    // largest simulated block) within ResetDrainMs. Set before Connect.
    static constexpr uint32_t ResetQuietMs = 100;
    int64_t ResetDrainBytes = int64_t{64} << 20;
    uint32_t ResetDrainMs = 10000;

protected:
    void Execute() override;

private:
    bool ConnectDevice();
    // Opens or closes the transport while the link thread neither transmits nor purges.
    bool OpenTransport();
    void CloseTransport();
    struct TDrainBudget;
    // Drains the device's output, then resets it; false when it went on sending past the drain's bounds.
    bool ResetDevice();
    // Drops device output until the line is quiet; false when the budget ran out first.
    bool DrainInput(TDrainBudget& budget);
    std::string DrainFailure() const;
    // Identifies the device; over multicast also each further server that answered, until one is
    // accepted. Says why not in LastFailure.
    bool IdentifyAccepted();
    TVexDeviceIdentity FFound;
    // A broken link lets its readers go and its transport's waits end.
    void WakeBroken();

    std::stop_source FCancel;
    TVexLinkState FState{[this] { WakeBroken(); }};
    TVexLinkOutput FOutput;
    TVexSockContext FContext;
    TVexLinkCommands FCommands;
    // After the parts it uses, so that its readers, which stop with it, still find them.
    std::unique_ptr<IVexSock> Sock;
    TVexLinkIdentity FIdentity;
};
