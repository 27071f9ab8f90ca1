#pragma once
#include <cstddef>
#include <string>

namespace VexServer {

// Owns one file descriptor; closes it on destruction. Move-only.
class TVexFileDescriptor {
public:
    explicit TVexFileDescriptor(int fd = -1) : FFd(fd) {}
    ~TVexFileDescriptor() { Reset(); }
    TVexFileDescriptor(TVexFileDescriptor&& other) noexcept : FFd(other.Release()) {}
    TVexFileDescriptor& operator=(TVexFileDescriptor&& other) noexcept;
    TVexFileDescriptor(const TVexFileDescriptor&) = delete;
    TVexFileDescriptor& operator=(const TVexFileDescriptor&) = delete;

    int Get() const { return FFd; }
    int Release();
    void Reset(int fd = -1);

private:
    int FFd;
};

// Turns SIGINT, SIGTERM and SIGHUP into a readable byte on a pipe for as long as it exists, so the
// console wait can poll for them next to standard input, and SIGUSR1 (a request for the statistics) into
// a byte on a second pipe. One at a time in a process.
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
    TVexFileDescriptor FRead;
    TVexFileDescriptor FWrite;
    TVexFileDescriptor FStatisticsRead;
    TVexFileDescriptor FStatisticsWrite;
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
