#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "base/VexBatchWriter.h"
#include "base/VexFd.h"

// Console lines of the server and the link. Each line is held whole and written by one writer thread, so
// lines from different threads never interleave inside a line. Neither call waits for standard output:
// when it stalls, lines are dropped and counted (see TVexConsoleBuffer).
void VexConsoleLine(std::string_view line);
// Writes text without a line break (the termination prompt uses it with its own break).
void VexConsoleWrite(std::string_view text);

// How long the program's end waits for held console lines to reach a stalled standard output.
constexpr uint32_t VexConsoleFlushMs = 500;
// Writes what is held for standard output, waiting at most timeoutMs; true when all of it was written (or
// discarded because standard output is closed). Called at the end of main; the process-wide buffer's
// destructor flushes again for the paths that do not get there.
bool VexConsoleFlush(uint32_t timeoutMs = VexConsoleFlushMs);

// Tests capture console lines by installing a sink; an empty function restores standard output. The sink
// is called in the caller's thread, under a lock that serialises the calls.
using TVexConsoleSink = std::function<void(std::string_view line)>;
void VexSetConsoleSink(TVexConsoleSink sink);

// A bounded buffer of console text in front of one output descriptor, emptied by a writer thread of its
// own. Appending never waits for the output; a full buffer drops whole texts until the writer has written
// everything it held, then one "Server: N console lines lost ..." line reports the drop. The process-wide
// instance writes to standard output; tests make their own on a descriptor of their choosing.
class TVexConsoleBuffer : private TVexBatchWriter {
public:
    static constexpr size_t MaxLines = 4096;
    static constexpr size_t MaxBytes = 1 << 20;

    // Borrows outputFd, which must stay open until the object is gone. With privateDescription the writer
    // reopens a pipe or terminal as a description of its own in non-blocking mode (the shared one belongs
    // to the terminal and the parent as well); a socket gets MSG_DONTWAIT sends; anything else (a plain
    // file, or a pipe without privateDescription) is written only after POLLOUT, in pieces of at most
    // PIPE_BUF bytes, which a pipe then takes without blocking.
    explicit TVexConsoleBuffer(int outputFd, bool privateDescription = true);
    // Flushes with VexConsoleFlushMs (unless an earlier flush already gave up on a stalled output and
    // nothing moved since), then stops the writer.
    ~TVexConsoleBuffer();
    TVexConsoleBuffer(const TVexConsoleBuffer&) = delete;
    TVexConsoleBuffer& operator=(const TVexConsoleBuffer&) = delete;

    // Holds text (with a line break when lineBreak) for the writer, or drops it when full.
    void Append(std::string_view text, bool lineBreak = false);
    // Waits until everything held at the call has been written, at most timeoutMs; false on time-out.
    bool Flush(uint32_t timeoutMs);

private:
    enum TMode { omShared, omNonBlocking, omSocket, omClosed };
    void Run(std::stop_token stop);
    void Hold(std::string_view text, bool lineBreak); // under FLock
    // Writes what it can of text without blocking: the count written, 0 when the output is not ready, -1
    // once it is broken.
    ssize_t WriteSome(std::string_view text);
    void Discard(); // the output is broken: everything held and everything later goes nowhere

    int FOutput = -1; // the descriptor written to: borrowed, or FPrivate's
    TVexFd FPrivate;  // our own non-blocking description of the output, when there is one
    TMode FMode = omShared;

    // Under FLock, beside the held texts and their counts.
    uint64_t FLost = 0;     // texts dropped since the last report
    bool FDropping = false; // full: drop until the writer has written everything
    bool FGaveUp = false;   // a flush timed out at FGaveUpAt texts written
    uint64_t FGaveUpAt = 0;

    std::jthread FWriter; // last: stopped and joined before the fields it uses go
};
