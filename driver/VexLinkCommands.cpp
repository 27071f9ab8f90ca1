#include "driver/VexLinkCommands.h"

#include <algorithm>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "driver/VexError.h"

TVexLinkCommands::TVexLinkCommands(const TSettings& settings, TVexLinkState& state,
                                   const TVexLinkOutput& output, std::stop_token terminate,
                                   std::stop_token cancel)
    : Queue(std::make_unique<TVexQueue>(QueueSize)), Idle(std::make_unique<TVexEvent>(true, true)),
      Settings(settings), State(state), Output(output), Terminate(std::move(terminate)),
      Cancel(std::move(cancel)) {}

void TVexLinkCommands::Serve() {
    struct TEnded {
        TVexLinkCommands& Commands;
        ~TEnded() {
            std::lock_guard<std::recursive_mutex> guard(Commands.Queue->Lock());
            Commands.FLineFree = false;
            Commands.FEnded = true;
        }
    } ended{*this};
    // A cancelled link takes no more commands: the abort that woke the thread is reported once, and a
    // second one from the destructor finds it gone.
    while (!Terminate.stop_requested() && !Cancel.stop_requested()) {
        try {
            {
                // Tested and set under the queue's lock: a Write in between would leave Idle set while
                // its bytes wait.
                std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
                if (Queue->IsEmpty()) {
                    Idle->SetEvent();
                    FLineFree.store(true, std::memory_order_release);
                }
            }
            // Waits for bytes first, then cuts with Chunk as it is now: Accept may change it while the
            // thread waits, and the very next piece must follow.
            int32_t n = Queue->Scan(1, Settings.Terminators);
            if (n == 0) {
                // Woken without bytes: by an Abort, reported here like any queue operation after it
                // (so the destructor's wake-up drops the queue and purges), or by a leftover signal.
                Queue->CheckAbort();
                if (Terminate.stop_requested()) break; // a wake-up while stopping is no ping
            }
            std::lock_guard transmitting(TransmitLock);
            if (n > 0) n = Queue->Scan(std::max<int32_t>(1, Settings.Chunk.load()), Settings.Terminators);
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
            if (Settings.TraceMask & tmError) VexConsoleLine(std::string("Raised: ") + VexErrnoName(e.Errno));
        }
    }
}

void TVexLinkCommands::Transmit(const TVexBytes& piece) {
    const uint16_t trace = Settings.TraceMask;
    if (piece.empty()) {
        // Woken by a signal left over from earlier writes.
        if (trace & tmError) VexConsoleLine(" Issue: Timeout Ping");
        return;
    }
    if (!Sock) throw EVexLink(leBroken);
    if (trace & tmIssued) VexConsoleLine("Issued: " + piece);
    if (IVexLinkObserver* observer = Output.Observer()) observer->DeviceWrite(piece.data(), piece.size());
    Sock->Write(piece);
    if (Settings.NoEcho) return;
    TVexBytes echo;
    Sock->Read(echo, static_cast<int32_t>(piece.size()), Settings.Timeout);
    if (piece.back() == '|') {
        TVexBytes extra;
        Sock->Read(extra, 1, Settings.Timeout);
    }
    if (echo != piece) {
        if (trace & tmError) VexConsoleLine(" Error: protocol " + piece + " <> " + echo);
        throw EVexLink(leProtocol);
    }
}

bool TVexLinkCommands::Append(const TVexBytes& part) {
    std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
    // Checked under the lock that a cancel and a break set Idle under: Idle is never reset after them.
    if (Stopped()) return false;
    if (static_cast<size_t>(Queue->Capacity() - 1 - Queue->Count()) < part.size()) return false;
    Idle->ResetEvent();
    FLineFree.store(false, std::memory_order_relaxed);
    return Queue->Write(part);
}

size_t TVexLinkCommands::PieceLength(const char* pending, size_t size) const {
    const size_t limit = std::min(size, static_cast<size_t>(std::max<int32_t>(1, Settings.Chunk.load())));
    for (size_t i = 0; i < limit; ++i)
        if (Settings.Terminators.find(pending[i]) != std::string::npos) return i + 1;
    return limit;
}

void TVexLinkCommands::SayDropped(size_t left, size_t total) const {
    if (Settings.TraceMask & tmError)
        VexConsoleLine("Dropped: " + std::to_string(left) + " of " + std::to_string(total) +
                       " command bytes");
}

void TVexLinkCommands::TransmitNow(const TVexBytes& command) {
    size_t at = 0;
    try {
        while (at < command.size()) {
            const size_t n = PieceLength(command.data() + at, command.size() - at);
            Transmit(command.substr(at, n));
            at += n;
        }
    } catch (const EVexLink& e) {
        if (Settings.TraceMask & tmError) VexConsoleLine(std::string("Raised: ") + VexErrnoName(e.Errno));
        SayDropped(command.size() - at, command.size());
    }
}

void TVexLinkCommands::Write(const TVexBytes& command, int32_t depth) {
    if (depth >= 1) {
        if (Settings.TraceMask & tmCommand) VexConsoleLine("Command: " + command);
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
    // Nothing to check and the link thread waiting with nothing queued: the line is free, and stays so
    // while WriteLock keeps every other writer out, so the caller writes at once instead of handing the
    // bytes to the link thread. Only a cancel's purge may still run beside it, which the transports allow.
    if (Settings.NoEcho && !State.Broken() && !Cancel.stop_requested() &&
        FLineFree.load(std::memory_order_acquire)) {
        TransmitNow(command);
        return;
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
        if (FEnded || Terminate.stop_requested() || Stopped()) {
            SayDropped(command.size() - at, command.size());
            return;
        }
        Queue->WaitForRoom(static_cast<int32_t>(part.size()), Cancel);
    }
}

void TVexLinkCommands::WaitIdle() {
    Idle->WaitFor();
    if (Stopped()) throw EVexLink(leBroken);
}

void TVexLinkCommands::ReleaseReaders() {
    std::lock_guard<std::recursive_mutex> guard(Queue->Lock());
    Idle->SetEvent();
}

void TVexLinkCommands::Abort() {
    Queue->Abort();
    ReleaseReaders();
}

void TVexLinkCommands::Close() {
    Closing = true;
    ReleaseReaders();
}
