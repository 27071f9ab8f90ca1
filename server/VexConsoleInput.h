#pragma once
#include <cstddef>
#include <string>

#include "base/VexFd.h"

namespace VexServer {

// Turns SIGINT, SIGTERM and SIGHUP into a readable byte on a pipe for as long as it exists, so the
// console wait can poll for them next to standard input, and SIGUSR1 (a request for the statistics) into
// a byte on a second pipe. One at a time in a process. The four stay caught after it is gone, until the
// process ends, and then do nothing: a signal while the program ends never kills it.
class TVexSignalPipe {
public:
    TVexSignalPipe();
    ~TVexSignalPipe();
    TVexSignalPipe(const TVexSignalPipe&) = delete;
    TVexSignalPipe& operator=(const TVexSignalPipe&) = delete;

    int ReadEnd() const { return FRead.Get(); }
    bool Raised() const;
    // Readable while a SIGUSR1 waits to be answered.
    int StatisticsReadEnd() const { return FStatisticsRead.Get(); }
    // The SIGUSR1s that came since the last call (at most a pipe's worth), taken off the pipe.
    size_t TakeStatisticsRequests() const;

private:
    TVexFd FRead;
    TVexFd FWrite;
    TVexFd FStatisticsRead;
    TVexFd FStatisticsWrite;
};

// Reads lines from the console while watching for a shutdown signal.
class TVexConsoleInput {
public:
    enum TResult { crLine, crEnd, crSignal };
    // A reply to the prompt is short; longer lines are cut here so input cannot grow memory.
    static constexpr size_t MaxLine = 1024;

    TVexConsoleInput(int inputFd, const TVexSignalPipe& signals) : FInput(inputFd), FSignals(signals) {}

    // One line without its line break; a last line without one counts at the end of input.
    TResult ReadLine(std::string& line);
    // Blocks until a shutdown signal arrives (after the end of input).
    void WaitForSignal();

private:
    bool TakeLine(std::string& line);

    const int FInput;
    const TVexSignalPipe& FSignals;
    std::string FBuffer;
    bool FEnd = false;
    bool FDiscarding = false;
    size_t FLineLength = 0; // of the unfinished line in FBuffer
};

} // namespace VexServer
