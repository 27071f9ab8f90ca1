#include "base/VexConsole.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The next piece of text to write: at most PIPE_BUF bytes (a pipe takes that much whole once it polls
// writable), ending at a line break when one is in reach so that other writers of the same output cannot
// split a line.
size_t PieceSize(std::string_view rest) {
    if (rest.size() <= PIPE_BUF) return rest.size();
    const size_t end = rest.rfind('\n', PIPE_BUF - 1);
    return end == std::string_view::npos ? PIPE_BUF : end + 1;
}

std::string LostText(uint64_t lost) {
    return "Server: " + std::to_string(lost) + " console line" + (lost == 1 ? "" : "s") +
           " lost while standard output was blocked\n";
}

} // namespace

TVexConsoleBuffer::TVexConsoleBuffer(int outputFd, bool privateDescription)
    : FOutput(outputFd) {
    struct stat info {};
    if (outputFd < 0 || ::fstat(outputFd, &info) != 0 || !CanWake()) {
        FMode = omClosed;
        return;
    }
    if (S_ISSOCK(info.st_mode)) {
        FMode = omSocket; // send takes MSG_DONTWAIT per call
    } else if (privateDescription && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) &&
               (::fcntl(outputFd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
        // O_NONBLOCK belongs to the open description, which the terminal and the parent share: a fresh
        // one of the same pipe or terminal can be non-blocking without changing theirs.
        const std::string path = "/proc/self/fd/" + std::to_string(outputFd);
        FPrivate.Reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (FPrivate.Valid()) {
            FOutput = FPrivate.Get();
            FMode = omNonBlocking;
        }
    }
    FWriter = StartWriter([this](std::stop_token stop) { Run(stop); });
}

TVexConsoleBuffer::~TVexConsoleBuffer() {
    if (!FWriter.joinable()) return;
    bool stalled = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        stalled = FGaveUp && FDone == FGaveUpAt;
    }
    // A flush that already waited its time on a stalled output does not make the end wait twice.
    if (!stalled) Flush(VexConsoleFlushMs);
    FWriter.request_stop();
    FWriter.join();
}

void TVexConsoleBuffer::Append(std::string_view text, bool lineBreak) {
    if (FMode == omClosed || (text.empty() && !lineBreak)) return; // nothing to write, nothing to wait for
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FBroken) return;
        const size_t size = text.size() + (lineBreak ? 1 : 0);
        if (FDropping || FHeldItems + FBatchItems >= MaxLines ||
            FHeld.size() + FBatchBytes + size > MaxBytes) {
            FDropping = true;
            ++FLost;
        } else {
            Hold(text, lineBreak);
        }
        // An idle writer learns of a drop too: it reports it at once when nothing else is held.
        wake = TakeIdle();
    }
    if (wake) Wake();
}

void TVexConsoleBuffer::Hold(std::string_view text, bool lineBreak) {
    FHeld.append(text);
    if (lineBreak) FHeld += '\n';
    CountHeld();
}

bool TVexConsoleBuffer::Flush(uint32_t timeoutMs) {
    if (FMode == omClosed) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(FLock);
    // While dropping, the next text accepted is the report of the drop: it belongs to what is held.
    const uint64_t target = FAccepted + (FDropping ? 1 : 0);
    const bool done = WaitWritten(guard, target, deadline);
    if (!done) {
        FGaveUp = true;
        FGaveUpAt = FDone;
    }
    return done;
}

void TVexConsoleBuffer::Run(std::stop_token stop) {
    std::string batch;
    while (!stop.stop_requested()) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> guard(FLock);
            FinishBatch(batch, 64 * 1024);
            if (FHeld.empty() && FDropping) {
                // Everything from before the drop is out: say what was lost, then take lines again.
                FDropping = false;
                Hold(LostText(FLost), false);
                FLost = 0;
            }
            idle = !TakeHeld(batch);
        }
        if (idle) {
            if (!WaitForWork()) {
                Discard(); // no way left to wait: better no console than a spinning one
                return;
            }
            continue;
        }
        std::string_view rest = batch;
        while (!rest.empty()) {
            // A shared blocking description is written only once it polls writable.
            if (FMode == omShared && !WaitWritable(FOutput, stop)) break;
            const ssize_t n = WriteSome(rest.substr(0, PieceSize(rest)));
            if (n < 0) {
                Discard();
                return;
            }
            if (n > 0) {
                rest.remove_prefix(static_cast<size_t>(n));
            } else if (FMode != omShared && !WaitWritable(FOutput, stop)) {
                break;
            }
        }
        if (!rest.empty() && !stop.stop_requested()) {
            Discard(); // the wait for the output failed
            return;
        }
    }
}

ssize_t TVexConsoleBuffer::WriteSome(std::string_view text) {
    const ssize_t n = FMode == omSocket
                          ? ::send(FOutput, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(FOutput, text.data(), text.size());
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1; // closed, broken, or an output that takes nothing
}

void TVexConsoleBuffer::Discard() {
    std::lock_guard<std::mutex> guard(FLock);
    DiscardHeld();
    FDropping = false;
    FLost = 0;
}

namespace {
std::mutex SinkLock;
TVexConsoleSink Sink;
std::atomic<bool> SinkSet{false};

// Lines written after the process-wide buffer is gone (destructors of other statics) go nowhere.
std::atomic<bool> ConsoleMade{false};
std::atomic<bool> ConsoleGone{false};

struct TProcessConsole {
    TProcessConsole() { ConsoleMade = true; }
    ~TProcessConsole() { ConsoleGone = true; } // before Buffer flushes in its destructor
    TVexConsoleBuffer Buffer{STDOUT_FILENO};
};

TVexConsoleBuffer* ProcessConsole() {
    if (ConsoleGone) return nullptr;
    static TProcessConsole console;
    return &console.Buffer;
}
} // namespace

void VexConsoleLine(std::string_view line) {
    if (SinkSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(SinkLock);
        if (Sink) {
            Sink(line);
            return;
        }
    }
    if (TVexConsoleBuffer* console = ProcessConsole()) console->Append(line, true);
}

void VexConsoleWrite(std::string_view text) {
    if (TVexConsoleBuffer* console = ProcessConsole()) console->Append(text);
}

bool VexConsoleFlush(uint32_t timeoutMs) {
    if (!ConsoleMade) return true; // nothing was ever written
    TVexConsoleBuffer* console = ProcessConsole();
    return console ? console->Flush(timeoutMs) : true;
}

void VexSetConsoleSink(TVexConsoleSink sink) {
    std::lock_guard<std::mutex> guard(SinkLock);
    Sink = std::move(sink);
    SinkSet.store(static_cast<bool>(Sink), std::memory_order_release);
}
