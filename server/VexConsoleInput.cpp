#include "server/VexConsoleInput.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

namespace VexServer {

namespace {
std::atomic<int> SignalWriteEnd{-1};
std::atomic<int> StatisticsWriteEnd{-1};
// Handlers that may still write to a pipe's end; a pipe is closed only once none is.
std::atomic<int> InHandler{0};

// Only async-signal-safe work here: one byte into the pipe; the console wait does the rest. Without a
// pipe (before the first, after the last) the signal does nothing.
void WriteByte(const std::atomic<int>& end) {
    const int saved = errno;
    ++InHandler;
    const int fd = end.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    --InHandler;
    errno = saved;
}

// SIGHUP: a closed terminal or ssh session: the operator is gone, and the stop is as orderly as for
// SIGTERM.
void OnShutdownSignal(int) {
    WriteByte(SignalWriteEnd);
}

void OnStatisticsSignal(int) {
    WriteByte(StatisticsWriteEnd);
}

void MakePipe(TVexFd& read, TVexFd& write) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("Unable to create the signal pipe");
    read.Reset(ends[0]);
    write.Reset(ends[1]);
}
} // namespace

TVexSignalPipe::TVexSignalPipe() {
    MakePipe(FRead, FWrite);
    MakePipe(FStatisticsRead, FStatisticsWrite);
    SignalWriteEnd = FWrite.Get();
    StatisticsWriteEnd = FStatisticsWrite.Get();
    // Caught from now until the process ends, never given back to their default actions: a stop signal or
    // a SIGUSR1 that comes while the program ends must not kill it.
    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = OnStatisticsSignal;
    ::sigaction(SIGUSR1, &action, nullptr);
}

TVexSignalPipe::~TVexSignalPipe() {
    // The handlers stay and do nothing from now on. A handler that took an end before this is let finish
    // its one write (it cannot block: the pipes are non-blocking) before the ends are closed, so that it
    // never writes to a descriptor that a later open got the number of.
    SignalWriteEnd = -1;
    StatisticsWriteEnd = -1;
    while (InHandler.load() != 0)
        std::this_thread::yield();
}

// Reads until the pipe is empty, so 150 waiting bytes come as 64, 64 and 22 and give 150.
size_t TVexSignalPipe::TakeStatisticsRequests() const {
    char bytes[64];
    size_t taken = 0;
    for (;;) {
        const ssize_t n = ::read(FStatisticsRead.Get(), bytes, sizeof bytes);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return taken; // empty (EAGAIN): the pipe is non-blocking
    }
}

// A zero timeout makes this a mere look, and the byte stays in the pipe for the next caller.
bool TVexSignalPipe::Raised() const {
    pollfd waiter{FRead.Get(), POLLIN, 0};
    return ::poll(&waiter, 1, 0) > 0 && (waiter.revents & POLLIN);
}

bool TVexConsoleInput::TakeLine(std::string& line) {
    const size_t end = FBuffer.find('\n');
    if (end == std::string::npos) return false;
    line = FBuffer.substr(0, end);
    FBuffer.erase(0, end + 1);
    return true;
}

// The order matters: a signal goes before lines already buffered, and buffered lines go before
// another read, since one chunk may hold several.
TVexConsoleInput::TResult TVexConsoleInput::ReadLine(std::string& line) {
    for (;;) {
        if (FSignals.Raised()) return crSignal;
        if (TakeLine(line)) return crLine;
        if (FInput < 0) FEnd = true; // poll would ignore it and wait for ever
        if (FEnd) {
            if (FBuffer.empty()) return crEnd;
            line = std::move(FBuffer);
            FBuffer.clear();
            return crLine;
        }
        pollfd waiters[2] = {{FInput, POLLIN, 0}, {FSignals.ReadEnd(), POLLIN, 0}};
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR) continue;
            FEnd = true; // a console that cannot be waited on is as good as closed
            continue;
        }
        if (waiters[1].revents & POLLIN) return crSignal;
        if (waiters[0].revents & POLLNVAL) {
            FEnd = true;
            continue;
        }
        // A hang-up or error also leads to the read, which fetches what is left before it reports
        // the end.
        if (!(waiters[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[4096];
        const ssize_t n = ::read(FInput, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            FEnd = true;
            continue;
        }
        // The cut state lives in members because a line may span chunks. Of a line of 1500
        // characters the first 1024 are kept and 476 dropped; its line break still gets in, ends
        // the line and resets the count.
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (FDiscarding) {
                if (c != '\n') continue;
                FDiscarding = false;
            }
            FBuffer += c;
            FLineLength = c == '\n' ? 0 : FLineLength + 1;
            if (FLineLength >= MaxLine) FDiscarding = true;
        }
    }
}

void TVexConsoleInput::WaitForSignal() {
    for (;;) {
        pollfd waiter{FSignals.ReadEnd(), POLLIN, 0};
        const int ready = ::poll(&waiter, 1, -1);
        if (ready > 0 && (waiter.revents & POLLIN)) return;
        if (ready < 0 && errno == EINTR) continue;
        // A pipe that cannot be waited on: sleep rather than spin.
        ::sleep(1);
    }
}

} // namespace VexServer
