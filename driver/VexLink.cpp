#include "driver/VexLink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/VexConsole.h"
#include "driver/VexError.h"
#include "driver/VexSockNIL.h"
#include "driver/VexSockTTY.h"
#include "driver/VexSockUDP.h"

namespace {

std::unique_ptr<IVexSock> CreateNIL(TVexSockContext& context) {
    return std::make_unique<TVexSockNIL>(context);
}

// The transport and settings of each kind, the only place that tells the kinds apart. A kind without a
// transport yet gets none: its links never connect.
struct TKindRow {
    TVexLinkKind Kind;
    int32_t Chunk;
    int32_t Timeout; // ms
    double Latency;  // s
    std::unique_ptr<IVexSock> (*Create)(TVexSockContext& context);
};

constexpr std::array<TKindRow, 5> KindRows = {{
    {lkTTY, 128, 100, 0.001, TVexSockTTY::Create},
    {lkUSB, 128, 100, 0.001, TVexSockTTY::Create},
    {lkUDP, 64, 2000, 0.1, TVexSockUDP::Create},
    {lkMCAST, 64, 100, 0.1, TVexSockMCAST::Create},
    {lkNIL, 255, 100, 0.001, CreateNIL},
}};

const TKindRow* FindKind(TVexLinkKind kind) {
    for (const TKindRow& row : KindRows)
        if (row.Kind == kind) return &row;
    return nullptr;
}

} // namespace

std::unique_ptr<TVexLink> TVexLink::Open(const TVexLinkSpec& spec, uint16_t traceMask,
                                         TVexOpenFailure* failure, std::stop_token stop,
                                         const TVexDeviceIdentity* wanted) {
    if (!spec.Valid) {
        if (failure) *failure = {"not a link specification", false};
        return nullptr;
    }
    if (stop.stop_requested()) return nullptr;
    auto link = std::make_unique<TVexLink>(spec);
    link->TraceMask = traceMask;
    if (wanted && !wanted->Empty()) link->Want(*wanted);
    TVexLink& opening = *link;
    const std::stop_callback cancel(stop, [&opening] { opening.Cancel(); });
    if (!link->Connect() || link->Cancelled()) {
        if (failure) *failure = link->LastFailure;
        return nullptr;
    }
    return link;
}

TVexLink::TVexLink(const TVexLinkSpec& spec, const TSockFactory& factory)
    : Kind(spec.LinkKind), Spec(std::make_unique<TVexLinkSpec>(spec.FullText())),
      FContext(*Spec, {TraceMask, Latency, PaceOutput, MaxRead}, FState, FOutput),
      FCommands({Chunk, NoEcho, TraceMask, Timeout, Terminators}, FState, FOutput, StopToken(),
                FCancel.get_token()),
      FIdentity(*Spec, *this, DeviceID, Chunk) {
    if (const TKindRow* row = FindKind(Kind)) {
        Chunk = row->Chunk;
        Timeout = row->Timeout;
        Latency = row->Latency;
        if (factory)
            Sock = factory(FContext);
        else if (row->Create)
            Sock = row->Create(FContext);
    } else if (factory) {
        Sock = factory(FContext);
    }
    FCommands.Attach(Sock.get());
    Start();
}

TVexLink::~TVexLink() {
    Terminate();
    // Also wakes a link thread or reader that waits for a device that stopped reading or sending.
    Cancel();
    WaitFor();
    // Readers still waiting for Idle leave with leBroken, those inside the transport with the cancel;
    // none may still be inside when the parts go.
    FCommands.Close();
    FState.WaitReadersGone();
    Disconnect();
    // The parts go in reverse order of declaration: the identity and its records, the transport (its
    // readers stop), then the command side and the rest.
}

std::string TVexLink::Name() const {
    return Spec->FullText();
}

void TVexLink::Execute() {
    // Whatever ends this thread while the link is in use leaves it broken, so that no reader or writer
    // waits for a thread that is gone.
    try {
        FCommands.Serve();
    } catch (const std::exception& e) {
        SetBroken(std::string("link thread failed: ") + e.what());
    } catch (...) {
        SetBroken("link thread failed");
    }
    if (!Terminated() && !Cancelled()) SetBroken("link thread ended");
}

void TVexLink::Write(const TVexBytes& command, int32_t depth) {
    FCommands.Write(command, depth);
}

int32_t TVexLink::Available() {
    return Sock ? Sock->Available() : 0;
}

bool TVexLink::WaitAvailable(uint32_t timeoutMs) {
    if (Sock) return Sock->WaitAvailable(timeoutMs);
    VexSleepFor(timeoutMs, FCancel.get_token());
    return false;
}

void TVexLink::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    if (count > MaxRead) throw EVexLink(leIllegal);
    // Counted, so that the destructor lets the readers leave first.
    const TVexLinkState::TReader reader(FState);
    FCommands.WaitIdle();
    if (!Sock) throw EVexLink(leBroken);
    if (timeoutMs == 0) timeoutMs = Timeout;
    const int64_t total = int64_t{timeoutMs} + std::llround(1000 * Latency);
    try {
        Sock->Read(s, count, static_cast<int32_t>(std::clamp<int64_t>(total, INT32_MIN, INT32_MAX)));
    } catch (const EVexLink&) {
        if (Broken()) throw EVexLink(leBroken);
        throw;
    }
    if (TraceMask & tmReply)
        VexConsoleLine(" Reply: " + std::to_string(count) + " -> " + VexTraceReplyText(s));
}

void TVexLink::Receive(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    try {
        Read(s, count, timeoutMs > 0 ? timeoutMs : 0);
    } catch (...) {
        if (TraceMask & tmError) VexConsoleLine("Reader: Timed out " + std::to_string(timeoutMs) + " ms");
        s.clear();
    }
}

bool TVexLink::Connect() {
    try {
        return ConnectDevice();
    } catch (const EVexLink&) {
        if (Sock) CloseTransport();
        Opened = false;
        return false;
    }
}

bool TVexLink::ConnectDevice() {
    bool ok = false;
    bool again = false;
    Disconnect();
    LastFailure = {};
    if (!Sock) {
        LastFailure.Reason = "no transport for this kind of link";
        return false;
    }
    // Outside the command side's locks: a name server that never answers holds up nobody but this open,
    // and a cancel ends that.
    Sock->Prepare(FCancel.get_token());
    for (int32_t reopenRounds = 0;;) {
        if (again) CloseTransport();
        bool opened = OpenTransport();
        // A USB adapter may need a second try right after it was plugged in or reset.
        if (!opened && Spec->LinkKind == lkUSB) opened = OpenTransport();
        if (opened) {
            Opened = true;
            if (Spec->Identifier == "-" || NoEcho) {
                ok = true;
            } else {
                // A device that does not stop sending cannot be identified, nor served.
                const bool quiet = ResetDevice();
                if (quiet && IdentifyAccepted())
                    ok = true;
                else if (Spec->LinkKind == lkUSB)
                    again = !again;
                if (!ok) {
                    if (!quiet) LastFailure = {DrainFailure(), false};
                    LastFailure.Refused = Sock->Refused();
                }
            }
            if (!ok) {
                CloseTransport();
                Opened = false;
            }
        } else {
            LastFailure = Sock->OpenFailure();
            if (LastFailure.Reason.empty()) LastFailure.Reason = "the transport did not open";
        }
        if (!again || ok) break;
        if (!opened) {
            if (++reopenRounds > MaxReopenRounds) break;
            if (!VexSleepFor(ReopenPauseMs, FCancel.get_token())) break;
        }
    }
    if (!ok) Opened = false;
    if (ok) LastFailure = {};
    return ok;
}

bool TVexLink::IdentifyAccepted() {
    const int32_t chunk = Chunk;
    std::string id;
    Identify(id, 0);
    bool ok = Accept(id) && FIdentity.IsWanted();
    std::string failure = ok ? std::string() : FIdentity.Failure(id, Timeout, FState);
    // Every server that answered the group's reset, in the order they answered, until one has the
    // device asked for: the first to answer is not always it.
    int32_t asked = 1;
    while (!ok && Kind == lkMCAST && !Cancelled()) {
        bool moved = false;
        FCommands.WhileQuiet([this, &moved] { moved = Sock->NextServer(); });
        if (!moved) break;
        ++asked;
        FIdentity.ForgetDevice();
        Chunk = chunk; // a model of the server before may have asked for single bytes
        Identify(id, 0);
        ok = Accept(id) && FIdentity.IsWanted();
        if (!ok) failure = FIdentity.Failure(id, Timeout, FState);
    }
    FFound = {};
    if (ok && Kind == lkMCAST) FFound = FIdentity.Current();
    if (!ok) {
        if (asked > 1)
            failure = "none of the " + std::to_string(asked) +
                      " servers that answered has it (the last: " + failure + ")";
        LastFailure = {failure, false};
    }
    return ok;
}

bool TVexLink::OpenTransport() {
    // A purge after a cancel or a garbled echo of the attempt before may still be under way.
    bool opened = false;
    FCommands.WhileQuiet([this, &opened] { opened = Sock->Open(); });
    return opened;
}

void TVexLink::CloseTransport() {
    // The link thread may still wait for the echo of the last piece it sent, or purge: the transport must
    // not close under either.
    FCommands.WhileQuiet([this] { Sock->Close(); });
}

void TVexLink::Cancel() {
    FCancel.request_stop();
    FCommands.Abort();
    if (Sock) Sock->Cancel();
}

void TVexLink::WakeBroken() {
    FCommands.ReleaseReaders();
    if (Sock) Sock->Cancel();
}

void TVexLink::SetSink(IVexLinkSink* sink) {
    FOutput.SetSink(sink, Sock.get());
}

int TVexLink::InputDescriptor() const {
    if (!Sock || Broken() || Cancelled()) return -1;
    return Sock->InputDescriptor();
}

bool TVexLink::PumpInput() {
    if (!Sock || Broken() || Cancelled()) return false;
    return Sock->PumpInput();
}

bool TVexLink::TakesCommands() const {
    // A link that cannot serve drops what it is given, at once.
    if (!Sock || Broken() || Cancelled()) return true;
    return Sock->TakesCommands();
}

struct TVexLink::TDrainBudget {
    std::chrono::steady_clock::time_point End;
    int64_t Bytes;
};

bool TVexLink::ResetDevice() {
    TDrainBudget budget{std::chrono::steady_clock::now() + std::chrono::milliseconds(ResetDrainMs),
                        ResetDrainBytes};
    // One reset. Only a device that is still busy gets another, once it has been drained again: it
    // filled a whole read within the quiet time. A read that failed took nothing, so "!" is not sent
    // again: a garbled echo of it (the link thread purged, which ends the read) would only be garbled
    // again. Such a device may still be sending, though, so the identification waits until it is quiet.
    // Whatever less it answers (an "OK", a prompt) is dropped with the read.
    for (int32_t round = 0; round < MaxResetRounds && !Cancelled(); ++round) {
        if (!DrainInput(budget)) return false;
        Write("!", 0);
        TVexBytes junk;
        bool garbled = false;
        try {
            Read(junk, ResetReadBytes, static_cast<int32_t>(ResetQuietMs));
        } catch (const EVexLink& e) {
            if (TraceMask & tmError)
                VexConsoleLine("Reader: Timed out " + std::to_string(ResetQuietMs) + " ms");
            junk.clear();
            garbled = e.Errno == leAbort;
        }
        if (!junk.empty()) continue;
        if (garbled && !Cancelled() && !DrainInput(budget)) return false;
        break;
    }
    return true;
}

bool TVexLink::DrainInput(TDrainBudget& budget) {
    constexpr int32_t MaxPiece = 65536;
    while (budget.Bytes > 0 && std::chrono::steady_clock::now() < budget.End && !Cancelled()) {
        // Whatever waits in one read, or one byte within the quiet time. Counted once the link thread has
        // taken the echo of its last piece: counting it too would ask for a byte that never comes.
        try {
            FCommands.WaitIdle();
        } catch (const EVexLink&) {
            return true; // closing or broken: nothing more to drain
        }
        const int32_t count = static_cast<int32_t>(
            std::clamp<int64_t>(Available(), 1, std::min<int64_t>(MaxPiece, budget.Bytes)));
        TVexBytes junk;
        try {
            Read(junk, count, static_cast<int32_t>(ResetQuietMs));
        } catch (const EVexLink& e) {
            if (TraceMask & tmError)
                VexConsoleLine("Reader: Timed out " + std::to_string(ResetQuietMs) + " ms");
            if (e.Errno == leTimeOut) return true;
            // The link thread purges after an echo that the stream garbled: the device is still sending.
            if (e.Errno == leAbort) continue;
            // A failed port has nothing more to drain; the identification then says what is wrong.
            return true;
        }
        budget.Bytes -= static_cast<int64_t>(junk.size());
    }
    return false;
}

std::string TVexLink::DrainFailure() const {
    return "the device went on sending through its reset (more than " + std::to_string(ResetDrainBytes) +
           " bytes or " + std::to_string(ResetDrainMs) + " ms)";
}

void TVexLink::Disconnect() {
    if (!Opened) return;
    // Like every close of the transport: not under a piece the link thread is still writing.
    if (Sock) CloseTransport();
    FIdentity.Forget();
    Opened = false;
}

void TVexLink::Identify(std::string& id, int32_t depth) {
    FIdentity.Identify(id, depth);
}

bool TVexLink::Accept(const std::string& id) {
    return FIdentity.Accept(id);
}

void TVexLink::GetIdent(std::string& s) {
    FIdentity.GetIdent(s);
}

void TVexLink::GetVendor(std::string& s) {
    FIdentity.GetVendor(s);
}

void TVexLink::GetMemo(std::string& s) {
    FIdentity.GetMemo(s);
}

void TVexLink::GetAlias(std::string& s) {
    FIdentity.GetAlias(s);
}
