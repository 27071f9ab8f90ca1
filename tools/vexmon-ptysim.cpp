// vexmon-ptysim [--pace] MODEL: a simulated instrument behind a pseudo-terminal, for trying the serial
// transport without hardware. Prints the device path on one line, then answers there until SIGTERM, SIGINT or
// the end of standard input.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <termios.h>
#include <vector>

#include "base/VexFd.h"
#include "discovery/VexCatalogue.h"
#include "discovery/VexLinkSpec.h"
#include "driver/VexLinePace.h"
#include "driver/VexStdDescriptors.h"
#include "server/VexServer.h"
#include "virtual/VexVirtual.h"

namespace {
// Input is not read while this much output waits for the client: a client that never reads cannot
// make the simulator grow without bound.
constexpr size_t MaxPending = size_t{1} << 20;

constexpr const char* Usage =
    "Usage: vexmon-ptysim [--pace] MODEL\n"
    "\n"
    "Opens a pseudo-terminal, prints the path of its device side on one line and answers there as the\n"
    "simulated instrument of the model identifier MODEL (for example QM309203) does, until SIGTERM,\n"
    "SIGINT or the end of standard input. Output still waiting when the device is opened anew is\n"
    "discarded, as a new client expects a quiet line.\n"
    "\n"
    "      --pace       send no faster than the instrument's USB serial line (1250000 baud,\n"
    "                   125000 bytes a second), in the pieces a USB serial adapter hands over\n"
    "  -h, --help       print this help\n"
    "      --version    print the program's name and version\n"
    "\n"
    "Exit status: 0 after a stop, -h or --version; 1 when the pseudo-terminal fails; 2 for bad usage\n"
    "or a model identifier that is not in the catalogue.\n";

bool KnownModel(const std::string& id) {
    for (const TVexModelVersion& row : VexModelCatalogue)
        if (id == row.ID) return true;
    return false;
}

// Diagnostics on standard error that never hold the simulator: a reader that falls behind (or a pipe
// nobody reads) loses lines, counted and said with the next line that gets through, instead of stopping
// the instrument. Writes go through a non-blocking description of our own where the system gives one
// (the shared one belongs to the parent as well), else only when poll says a line fits.
class TDiagnostics {
public:
    TDiagnostics() {
        const std::string own = "/proc/self/fd/" + std::to_string(STDERR_FILENO);
        struct stat st {};
        // A regular file never blocks a writer; a pipe or a terminal may.
        if (::fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
            FPrivate.Reset(::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    void Line(std::string text) {
        if (FLost > 0)
            text = "vexmon-ptysim: " + std::to_string(FLost) + " lines lost on standard error\n" + text;
        // At most PIPE_BUF bytes go whole or not at all.
        if (text.size() > PIPE_BUF) text.resize(PIPE_BUF);
        const int fd = FPrivate.Valid() ? FPrivate.Get() : STDERR_FILENO;
        if (!FPrivate.Valid()) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) {
                ++FLost;
                return;
            }
        }
        if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
            FLost = 0;
        else
            ++FLost;
    }

private:
    TVexFd FPrivate;
    uint64_t FLost = 0;
};

void Fail(const char* what) {
    std::fprintf(stderr, "vexmon-ptysim: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Runs every byte through the machine once, echo first, as the null transport does.
void Feed(TVexVM& machine, TVexBytes input) {
    TVexBytes rest;
    while (!input.empty()) {
        machine.Interpret(input, rest);
        input.swap(rest);
        if (!input.empty()) input.erase(0, 1);
    }
}
} // namespace

int main(int argc, char** argv) {
    // Before anything makes a descriptor: the pty must not become standard output.
    if (!VexOpenStandardDescriptors()) return 1;
    // --pace may stand before or after the model; the rest is read as without it.
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto pacing = std::find(args.begin(), args.end(), "--pace");
    const bool paced = pacing != args.end();
    if (paced) args.erase(pacing);
    const std::string arg = args.size() == 1 ? args[0] : "";
    if (arg == "-h" || arg == "--help") {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (arg == "--version") {
        std::printf("vexmon-ptysim %s\n", VexServer::ProductVersion);
        return 0;
    }
    if (args.size() != 1) {
        std::fprintf(stderr, "vexmon-ptysim: %s\n",
                     args.empty() ? "no model identifier given" : "too many arguments");
        std::fputs(Usage, stderr);
        return 2;
    }
    if (!KnownModel(arg)) {
        std::fprintf(stderr,
                     "vexmon-ptysim: unknown model identifier \"%s\"; the catalogue has:", arg.c_str());
        for (const TVexModelVersion& row : VexModelCatalogue)
            std::fprintf(stderr, " %s", row.ID);
        std::fputc('\n', stderr);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) Fail("sigprocmask");
    std::signal(SIGPIPE, SIG_IGN);
    TVexFd signal(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signal.Valid()) Fail("signalfd");

    TVexFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
        Fail("posix_openpt");
    const char* name = ::ptsname(master.Get());
    if (!name) Fail("ptsname");
    const std::string path = name;
    // Holding the device side open keeps the pty from hanging up between clients, and raw mode keeps the
    // line discipline from echoing or translating before a client has configured it.
    TVexFd device(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!device.Valid()) Fail(path.c_str());
    termios tio{};
    if (::tcgetattr(device.Get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(device.Get(), TCSANOW, &tio);
    }
    if (::fcntl(master.Get(), F_SETFL, ::fcntl(master.Get(), F_GETFL) | O_NONBLOCK) != 0) Fail("fcntl");
    // Every open of the device side after ours is a new client.
    TVexFd opens(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!opens.Valid() || ::inotify_add_watch(opens.Get(), path.c_str(), IN_OPEN) < 0) Fail("inotify");

    std::unique_ptr<TVexVM> machine = TVexVM::CreateByID(arg);
    // With --pace output leaves as the line carries it: `released` bytes after pendingFrom may be written.
    std::unique_ptr<TVexLinePace> pace;
    if (paced) pace = std::make_unique<TVexLinePace>(TVexLinkSpec().DefaultRate[lpUSB]);
    size_t released = 0;
    TDiagnostics diagnostics;
    const std::string line = path + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Fail("stdout");

    // Output not yet taken by the pty: bytes before pendingFrom have been written already.
    TVexBytes pending;
    size_t pendingFrom = 0;
    char buffer[4096];
    for (;;) {
        const bool writable = pace ? released > 0 : !pending.empty();
        pollfd fds[5] = {{signal.Get(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0},
                         {master.Get(),
                          static_cast<short>((pending.size() - pendingFrom < MaxPending ? POLLIN : 0) |
                                             (writable ? POLLOUT : 0)),
                          0},
                         {opens.Get(), POLLIN, 0},
                         {pace ? pace->Descriptor() : -1, POLLIN, 0}};
        if (::poll(fds, 5, -1) < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        if (fds[0].revents) break;
        if (fds[1].revents) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0 && !(n < 0 && errno == EINTR)) break; // end of input (or a closed one)
        }
        // Before any input of the new client is answered: what the previous one left unread (the rest
        // of a block, say) is dropped, here and in the pty's buffer.
        if (fds[3].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            while (::read(opens.Get(), events, sizeof events) > 0) {
            }
            pending.clear();
            pendingFrom = 0;
            released = 0;
            if (pace) pace->Schedule(0);
            ::tcflush(device.Get(), TCIFLUSH);
        }
        if (fds[2].revents & POLLIN) {
            const ssize_t n = ::read(master.Get(), buffer, sizeof buffer);
            if (n > 0) {
                const uint64_t dropped = machine->DroppedLength();
                Feed(*machine, TVexBytes(buffer, static_cast<size_t>(n)));
                TVexBytes out;
                machine->TakeOutput(out, 0);
                pending += out;
                if (pace) pace->Schedule(pending.size() - pendingFrom - released);
                if (machine->DroppedLength() != dropped)
                    diagnostics.Line("vexmon-ptysim: dropped " +
                                     std::to_string(machine->DroppedLength() - dropped) +
                                     " bytes of output at the simulator's cap\n");
            }
        }
        if (pace && (fds[4].revents & POLLIN)) {
            if (released == 0) {
                // Every piece the line has carried by now.
                while (const size_t n = pace->TakeDue(pending.size() - pendingFrom - released))
                    released += n;
                pace->Schedule(pending.size() - pendingFrom - released);
            } else {
                // The reader has not taken the last piece: the line stops, as flow control would stop
                // a real one, and starts afresh once it has, earning nothing meanwhile.
                pace->Schedule(0);
            }
        }
        if (writable && (fds[2].revents & POLLOUT)) {
            const size_t allowed = pace ? released : pending.size() - pendingFrom;
            const ssize_t n = ::write(master.Get(), pending.data() + pendingFrom, allowed);
            if (n > 0) {
                pendingFrom += static_cast<size_t>(n);
                if (pace) released -= static_cast<size_t>(n);
                if (pace && released == 0) pace->Schedule(pending.size() - pendingFrom);
            }
            if (pendingFrom == pending.size()) {
                pending.clear();
                pendingFrom = 0;
            } else if (pendingFrom > pending.size() / 2) {
                pending.erase(0, pendingFrom);
                pendingFrom = 0;
            }
        }
        // The device side is ours as well, so a hang-up here means the pty itself is gone.
        if ((fds[2].revents & (POLLERR | POLLNVAL)) != 0) break;
    }
    return 0;
}
