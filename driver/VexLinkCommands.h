#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/VexThread.h"
#include "driver/VexLinkOutput.h"
#include "driver/VexLinkState.h"
#include "driver/VexQueue.h"
#include "driver/VexSock.h"

// The command side of a link: commands go to the transport in the order they were written, each whole.
// They are queued for the link thread (Serve), which cuts them into pieces and, in echo mode, checks
// each piece's echo before the next; in pass-through mode, while the link thread has nothing to do, the
// writer sends them itself. Readers wait (WaitIdle) until what was queued before has been sent.
class TVexLinkCommands {
public:
    // The link's own fields, read at each use: Accept may change Chunk while the link thread waits.
    struct TSettings {
        const std::atomic<int32_t>& Chunk;
        const std::atomic<bool>& NoEcho;
        const std::atomic<uint16_t>& TraceMask;
        const int32_t& Timeout; // ms, for echoes
        const std::string& Terminators;
    };
    static constexpr int32_t QueueSize = 32768;

    // terminate ends Serve (the link thread's stop), cancel ends every wait (the link's cancel).
    TVexLinkCommands(const TSettings& settings, TVexLinkState& state, const TVexLinkOutput& output,
                     std::stop_token terminate, std::stop_token cancel);
    TVexLinkCommands(const TVexLinkCommands&) = delete;
    TVexLinkCommands& operator=(const TVexLinkCommands&) = delete;

    // The transport, borrowed; set once before the link thread runs (none: every piece fails leBroken).
    void Attach(IVexSock* sock) { Sock = sock; }

    // Depth 1 or more encodes the command first. Never raises: what cannot be sent is dropped (said
    // with the error trace).
    void Write(const TVexBytes& command, int32_t depth = 0);
    // Until everything queued before has been sent (and its echo checked); raises leBroken once the link
    // is broken, cancelled or closing.
    void WaitIdle();
    // The link thread's loop, until terminate or cancel. EVexLink ends no more than the command at hand;
    // anything else ends the loop.
    void Serve();
    // Ends every wait of the command side now: the link thread purges the transport and leaves.
    void Abort();
    // Lets every reader waiting for Idle go (they find the link broken or closing).
    void ReleaseReaders();
    // No more commands or reads from here on: the link is going.
    void Close();
    // Runs what with no piece on its way to the transport and no purge of the link thread running, as
    // the transport's Open and Close need.
    template <class TFn> void WhileQuiet(TFn what) {
        std::lock_guard transmitting(TransmitLock);
        what();
    }

    // Queued command bytes, waiting for the link thread.
    const std::unique_ptr<TVexQueue> Queue;
    // Manual-reset: reset by Write, set by the link thread whenever it finds Queue empty (and to let
    // readers go when the link breaks or closes).
    const std::unique_ptr<TVexEvent> Idle;

private:
    bool Stopped() const { return Closing || State.Broken() || Cancel.stop_requested(); }
    void Transmit(const TVexBytes& piece);
    // The next piece of pending: up to Chunk bytes, ending after the first terminator.
    size_t PieceLength(const char* pending, size_t size) const;
    // Pass-through: the whole command now, piece by piece, on the calling thread.
    void TransmitNow(const TVexBytes& command);
    // Appends under the queue's lock, so Idle is never reset without the bytes being there.
    bool Append(const TVexBytes& part);
    void SayDropped(size_t left, size_t total) const;

    const TSettings Settings;
    TVexLinkState& State;
    const TVexLinkOutput& Output;
    const std::stop_token Terminate;
    const std::stop_token Cancel;
    IVexSock* Sock = nullptr;
    std::mutex WriteLock; // one Write's bytes stay together even when it needs several parts
    // Held by the link thread while a piece goes to the transport (and its echo comes back) and while it
    // purges, and around the transport's Open and Close; never by a pass-through Write.
    std::mutex TransmitLock;
    // Nothing is queued and the link thread is not transmitting: it has not started serving yet, or it
    // found the queue empty and waits for the next command. Set and cleared under the queue's lock (by
    // the link thread, and by Append); read by a Write that holds WriteLock, so that no Append can come
    // in between.
    std::atomic<bool> FLineFree{true};
    std::atomic<bool> Closing{false};
    std::atomic<bool> FEnded{false}; // Serve has returned: nothing takes queued bytes any more
};
