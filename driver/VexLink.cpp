#include "driver/VexLink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "discovery/VexRegex.h"
#include "driver/VexError.h"
#include "driver/VexLinkData.h"
#include "driver/VexSockNIL.h"
#include "driver/VexSockTTY.h"
#include "driver/VexSockUDP.h"

namespace {

constexpr int32_t QueueSize = 32768;
std::unique_ptr<IVexSock> CreateNIL(TVexLink& link) {
    return std::make_unique<TVexSockNIL>(link);
}

// The transport and settings of each kind, the only place that tells the kinds apart. A kind without a
// transport yet gets none: its links never connect.
struct TKindRow {
    TVexLinkKind Kind;
    int32_t Chunk;
    int32_t Timeout; // ms
    double Latency;  // s
    std::unique_ptr<IVexSock> (*Create)(TVexLink& link);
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
                                         TVexOpenFailure* failure, std::stop_token stop) {
    if (!spec.Valid) {
        if (failure) *failure = {"not a link specification", false};
        return nullptr;
    }
    if (stop.stop_requested()) return nullptr;
    auto link = std::make_unique<TVexLink>(spec);
    link->TraceMask = traceMask;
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
      Queue(std::make_unique<TVexQueue>(QueueSize)), Idle(std::make_unique<TVexEvent>(true, true)) {
    if (const TKindRow* row = FindKind(Kind)) {
        Chunk = row->Chunk;
        Timeout = row->Timeout;
        Latency = row->Latency;
        if (factory)
            Sock = factory(*this);
        else if (row->Create)
            Sock = row->Create(*this);
    } else if (factory) {
        Sock = factory(*this);
    }
    Flash = std::make_unique<TVexLinkFlash>(*this);
    Ident = std::make_unique<TVexLinkStringIdent>(*Flash, Spec->Ident);
    Vendor = std::make_unique<TVexLinkStringVendor>(*Flash, Spec->Vendor);
    Alias = std::make_unique<TVexLinkString>(*Flash, -8, 8);
    Memo = std::make_unique<TVexLinkString>(*Flash, -12, 4);
    Start();
}

TVexLink::~TVexLink() {
    Terminate();
    // Also wakes a link thread or reader that waits for a device that stopped reading or sending.
    Cancel();
    WaitFor();
    // Readers still waiting for Idle leave with leBroken, those inside the transport with the cancel;
    // none may still be inside when the parts go.
    Closing = true;
    {
        std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
        Idle->SetEvent();
    }
    {
        std::unique_lock guard(StateLock);
        StateChanged.wait(guard, [this] { return Readers.load() == 0; });
    }
    Disconnect();
    // The members go in reverse order of declaration: the records, then Flash, Idle, Queue and Sock.
}

std::string TVexLink::Name() const {
    return Spec->FullText();
}

void TVexLink::Execute() {
    // Whatever ends this thread while the link is in use leaves it broken, so that no reader or writer
    // waits for a thread that is gone.
    try {
        Serve();
    } catch (const std::exception& e) {
        SetBroken(std::string("link thread failed: ") + e.what());
    } catch (...) {
        SetBroken("link thread failed");
    }
    if (!Terminated() && !Cancelled()) SetBroken("link thread ended");
}

void TVexLink::Serve() {
    // A cancelled link takes no more commands: the abort that woke the thread is reported once, and a
    // second one from the destructor finds it gone.
    while (!Terminated() && !Cancelled()) {
        try {
            {
                // Tested and set under the queue's lock: a Write in between would leave Idle set while
                // its bytes wait.
                std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
                if (Queue->IsEmpty()) Idle->SetEvent();
            }
            // Waits for bytes first, then cuts with Chunk as it is now: Accept may change it while the
            // thread waits, and the very next piece must follow.
            int32_t n = Queue->Scan(1, Terminators);
            if (n == 0) {
                // Woken without bytes: by an Abort, reported here like any queue operation after it
                // (so the destructor's wake-up drops the queue and purges), or by a leftover signal.
                Queue->CheckAbort();
                if (Terminated()) break; // a wake-up while stopping is no ping
            }
            std::lock_guard transmitting(TransmitLock);
            if (n > 0) n = Queue->Scan(std::max<int32_t>(1, Chunk.load()), Terminators);
            TVexBytes piece;
            if (n > 0) Queue->Read(piece, n);
            Transmit(piece);
        } catch (const EVexLink& e) {
            Queue->Clear();
            if ((e.Errno == leProtocol || e.Errno == leAbort) && Sock) {
                // Under TransmitLock, like the piece itself: a reopen at connect closes the transport (and
                // frees its reader's queue) under that lock.
                std::lock_guard transmitting(TransmitLock);
                Sock->Purge();
            }
            if (TraceMask & tmError) VexConsoleLine(std::string("Raised: ") + VexErrnoName(e.Errno));
        }
    }
}

void TVexLink::Transmit(const TVexBytes& piece) {
    if (piece.empty()) {
        // Woken by a signal left over from earlier writes.
        if (TraceMask & tmError) VexConsoleLine(" Issue: Timeout Ping");
        return;
    }
    if (!Sock) throw EVexLink(leBroken);
    if (TraceMask & tmIssued) VexConsoleLine("Issued: " + piece);
    if (IVexLinkObserver* observer = Observer()) observer->DeviceWrite(piece.data(), piece.size());
    Sock->Write(piece);
    if (NoEcho) return;
    TVexBytes echo;
    Sock->Read(echo, static_cast<int32_t>(piece.size()), Timeout);
    if (piece.back() == '|') {
        TVexBytes extra;
        Sock->Read(extra, 1, Timeout);
    }
    if (echo != piece) {
        if (TraceMask & tmError) VexConsoleLine(" Error: protocol " + piece + " <> " + echo);
        throw EVexLink(leProtocol);
    }
}

bool TVexLink::Append(const TVexBytes& part) {
    std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
    // Checked under the lock that Cancel and SetBroken set Idle under: Idle is never reset after them.
    if (Closing || Broken() || Cancelled()) return false;
    if (static_cast<size_t>(Queue->Capacity() - 1 - Queue->Count()) < part.size()) return false;
    Idle->ResetEvent();
    return Queue->Write(part);
}

size_t TVexLink::PieceLength(const char* pending, size_t size) const {
    const size_t limit = std::min(size, static_cast<size_t>(std::max<int32_t>(1, Chunk.load())));
    for (size_t i = 0; i < limit; ++i)
        if (Terminators.find(pending[i]) != std::string::npos) return i + 1;
    return limit;
}

void TVexLink::TransmitNow(const TVexBytes& command) {
    size_t at = 0;
    try {
        while (at < command.size()) {
            const size_t n = PieceLength(command.data() + at, command.size() - at);
            Transmit(command.substr(at, n));
            at += n;
        }
    } catch (const EVexLink& e) {
        if (TraceMask & tmError) {
            VexConsoleLine(std::string("Raised: ") + VexErrnoName(e.Errno));
            VexConsoleLine("Dropped: " + std::to_string(command.size() - at) + " of " +
                           std::to_string(command.size()) + " command bytes");
        }
    }
}

void TVexLink::Write(const TVexBytes& command, int32_t depth) {
    if (depth >= 1) {
        if (TraceMask & tmCommand) VexConsoleLine("Command: " + command);
        TVexBytes encoded;
        for (size_t i = 0; i < command.size(); ++i) {
            encoded += '[';
            encoded += VexHexByte(static_cast<uint8_t>(command[i]));
            encoded += i + 1 < command.size() ? "]x" : "]|";
        }
        Write(encoded, depth - 1);
        return;
    }
    if (command.empty()) return;
    std::lock_guard<std::mutex> writer(WriteLock);
    if (Sock) Sock->BeginCommand();
    if (NoEcho && !Broken() && !Cancelled()) {
        // Nothing to check and nothing queued ahead: the line is free, so the caller writes at once
        // instead of handing the bytes to the link thread.
        std::lock_guard transmitting(TransmitLock);
        if (Queue->IsEmpty()) {
            TransmitNow(command);
            return;
        }
    }
    // Normally the whole command fits at once. A longer one (or a full queue) goes in parts as the link
    // thread drains the queue; a link thread that is gone takes nothing more.
    const size_t partSize = static_cast<size_t>(Queue->Capacity() - 1);
    for (size_t at = 0; at < command.size();) {
        const TVexBytes part = command.substr(at, partSize);
        if (Append(part)) {
            at += part.size();
            continue;
        }
        if (Finished() || Terminated() || Closing || Broken() || Cancelled()) {
            if (TraceMask & tmError)
                VexConsoleLine("Dropped: " + std::to_string(command.size() - at) + " of " +
                               std::to_string(command.size()) + " command bytes");
            return;
        }
        Queue->WaitForRoom(static_cast<int32_t>(part.size()), FCancel.get_token());
    }
}

int32_t TVexLink::Available() {
    return Sock ? Sock->Available() : 0;
}

bool TVexLink::WaitAvailable(uint32_t timeoutMs) {
    if (Sock) return Sock->WaitAvailable(timeoutMs);
    VexSleepFor(timeoutMs, FCancel.get_token());
    return false;
}

void TVexLink::WaitIdle() {
    Idle->WaitFor();
    if (Closing || Broken() || Cancelled()) throw EVexLink(leBroken);
}

void TVexLink::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    if (count > MaxRead) throw EVexLink(leIllegal);
    // Counts the readers inside the link, so the destructor can let them leave first.
    struct TReaderScope {
        TVexLink& Link;
        explicit TReaderScope(TVexLink& link) : Link(link) { ++Link.Readers; }
        ~TReaderScope() {
            std::lock_guard guard(Link.StateLock);
            if (--Link.Readers == 0) Link.StateChanged.notify_all();
        }
    } reader(*this);
    WaitIdle();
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
    for (int32_t reopenRounds = 0;;) {
        if (again) CloseTransport();
        bool opened = Sock->Open();
        // A USB adapter may need a second try right after it was plugged in or reset.
        if (!opened && Spec->LinkKind == lkUSB) opened = Sock->Open();
        if (opened) {
            Opened = true;
            if (Spec->Identifier == "-" || NoEcho) {
                ok = true;
            } else {
                // A device that does not stop sending cannot be identified, nor served.
                const bool quiet = ResetDevice();
                std::string id;
                if (quiet) Identify(id, 0);
                if (quiet && Accept(id))
                    ok = true;
                else if (Spec->LinkKind == lkUSB)
                    again = !again;
                if (!ok) LastFailure = {quiet ? IdentifyFailure(id) : DrainFailure(), false};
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

void TVexLink::CloseTransport() {
    // The link thread may still wait for the echo of the last piece it sent; the transport must not
    // close under that read.
    std::lock_guard transmitting(TransmitLock);
    Sock->Close();
}

void TVexLink::Cancel() {
    FCancel.request_stop();
    Queue->Abort();
    {
        std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
        Idle->SetEvent();
    }
    if (Sock) Sock->Cancel();
}

void TVexLink::SetBroken(const std::string& reason) {
    if (RecordBroken(reason)) AnnounceBroken();
}

bool TVexLink::RecordBroken(const std::string& reason) {
    std::lock_guard guard(StateLock);
    if (FBroken) return false;
    FBrokenReason = reason;
    FBroken = true;
    return true;
}

void TVexLink::AnnounceBroken() {
    StateChanged.notify_all();
    {
        std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
        Idle->SetEvent();
    }
    if (Sock) Sock->Cancel();
}

std::string TVexLink::BrokenReason() const {
    std::lock_guard guard(StateLock);
    return FBrokenReason;
}

bool TVexLink::WaitBroken(std::stop_token stop) {
    std::unique_lock guard(StateLock);
    StateChanged.wait(guard, stop, [this] { return FBroken.load(); });
    return FBroken;
}

void TVexLink::SetSink(IVexLinkSink* sink) {
    {
        std::lock_guard guard(FSinkLock);
        FSink = sink;
        FSinking.store(sink != nullptr, std::memory_order_release);
        if (sink && Sock) {
            // Output that came before the sink goes first.
            const int32_t waiting = Sock->Available();
            TVexBytes early;
            try {
                if (waiting > 0) Sock->Read(early, waiting, 0);
            } catch (const EVexLink&) {
                early.clear();
            }
            if (!early.empty()) Hand(early.data(), early.size());
        }
    }
    // Outside the lock: a reader thread that stops may still be delivering.
    if (Sock) Sock->ServeInput(sink != nullptr);
}

int TVexLink::InputDescriptor() const {
    if (!Sock || Broken() || Cancelled()) return -1;
    return Sock->InputDescriptor();
}

bool TVexLink::PumpInput() {
    if (!Sock || Broken() || Cancelled()) return false;
    return Sock->PumpInput();
}

struct TVexLink::TDrainBudget {
    std::chrono::steady_clock::time_point End;
    int64_t Bytes;
};

bool TVexLink::ResetDevice() {
    TDrainBudget budget{std::chrono::steady_clock::now() + std::chrono::milliseconds(ResetDrainMs),
                        ResetDrainBytes};
    // One reset. Only a device that is still busy gets another, once it has been drained again: it
    // filled a whole read within the quiet time, or it garbled the echo of "!" (the link thread purged,
    // which ends the read). Whatever less it answers (an "OK", a prompt) is dropped with the read.
    for (int32_t round = 0; round < MaxResetRounds && !Cancelled(); ++round) {
        if (!DrainInput(budget)) return false;
        Write("!", 0);
        TVexBytes junk;
        bool busy = true;
        try {
            Read(junk, ResetReadBytes, static_cast<int32_t>(ResetQuietMs));
        } catch (const EVexLink& e) {
            if (TraceMask & tmError)
                VexConsoleLine("Reader: Timed out " + std::to_string(ResetQuietMs) + " ms");
            busy = e.Errno == leAbort;
        }
        if (!busy) break;
    }
    return true;
}

bool TVexLink::DrainInput(TDrainBudget& budget) {
    constexpr int32_t MaxPiece = 65536;
    while (budget.Bytes > 0 && std::chrono::steady_clock::now() < budget.End && !Cancelled()) {
        // Whatever waits in one read, or one byte within the quiet time. Counted once the link thread has
        // taken the echo of its last piece: counting it too would ask for a byte that never comes.
        try {
            WaitIdle();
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

std::string TVexLink::IdentifyFailure(const std::string& id) const {
    const bool remote = Kind == lkUDP || Kind == lkMCAST;
    // A refusal ends the identification at once: it is no silence.
    if (id.empty() && remote && Broken()) {
        const std::string reason = BrokenReason();
        if (reason.ends_with("(port unreachable)")) return "the remote refused: port unreachable";
        return "the link broke: " + reason;
    }
    if (id.empty())
        return remote ? "the remote did not answer within " + std::to_string(Timeout) + " ms"
                      : "no answer to the reset or identification within " + std::to_string(Timeout) + " ms";
    // Identify gives a complete reply only, so what came is eight bytes, shown as they are.
    return "identifier " + VexPrintable(id) + " refused by the pattern " + Spec->Identifier;
}

void TVexLink::Disconnect() {
    if (!Opened) return;
    // Like every close of the transport: not under a piece the link thread is still writing.
    if (Sock) CloseTransport();
    Ident->Reset();
    Opened = false;
}

void TVexLink::Identify(std::string& id, int32_t depth) {
    id.clear();
    if (DeviceID.empty() || depth > 0) {
        Write("?", depth);
        TVexBytes reply;
        Receive(reply, 10, 0);
        id = reply;
        // CR, eight identifier characters, CR; the framing bytes are not examined.
        if (id.size() == 10) {
            id = id.substr(1, 8);
            if (depth == 0) {
                DeviceID = id;
                // Read once so that a blank memory leaves with its defaults written.
                std::string value;
                GetIdent(value);
                GetAlias(value);
                GetMemo(value);
                GetVendor(value);
            }
        }
    } else if (depth == 0) {
        id = DeviceID;
    }
}

bool TVexLink::Accept(const std::string& id) {
    if (id.empty()) return false;
    bool ok = true;
    // An expression that does not compile matches nothing, so such a specification never connects.
    if (!Spec->Identifier.empty()) ok = TVexRegex(Spec->Identifier, false).Search(id);
    if (ok) DeviceID = id;
    // This model takes its commands one byte at a time.
    if (id == "QN851200") Chunk = 1;
    return ok;
}

void TVexLink::GetIdent(std::string& s) {
    Ident->GetValue(s);
}

void TVexLink::GetVendor(std::string& s) {
    Vendor->GetValue(s);
}

void TVexLink::GetMemo(std::string& s) {
    Memo->GetValue(s);
}

void TVexLink::GetAlias(std::string& s) {
    Alias->GetValue(s);
    if (!s.empty()) return;
    std::string ident;
    GetIdent(ident);
    Alias->SetValue(ident);
    Alias->GetValue(s);
}
