// vexmon-query: opens one instrument link, sends command bytes and prints what the instrument answers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "base/VexThread.h"
#include "discovery/VexLinkSpec.h"
#include "driver/VexError.h"
#include "driver/VexLink.h"
#include "driver/VexResolver.h"
#include "driver/VexStdDescriptors.h"
#include "driver/VexUdpSocket.h"
#include "server/VexConsoleInput.h"
#include "server/VexDnsSdBrowse.h"
#include "server/VexObservers.h"
#include "server/VexServer.h"

namespace {

using Clock = std::chrono::steady_clock;

enum TExit { exOK = 0, exNotOpened = 1, exUsage = 2, exNoAnswer = 3 };

constexpr const char* Usage =
    "Usage: vexmon-query [options] SPEC [COMMANDS]\n"
    "       vexmon-query --browse [-t MS]\n"
    "       vexmon-query [options] --observe HOST:PORT\n"
    "\n"
    "Opens the instrument link SPEC (for example UDP:127.0.0.1, UDP:MULTICAST, USB:/dev/ttyUSB0 or NIL:),\n"
    "resets and identifies the instrument, sends COMMANDS to it unchanged and prints what it sends back,\n"
    "echo included. Without COMMANDS it prints the instrument's model identifier.\n"
    "With --observe it subscribes to a server's observe port and prints every reply the\n"
    "server sends to its client, until stopped or for -t milliseconds; it sends nothing\n"
    "to the instrument.\n"
    "\n"
    "  -w, --wait MS    stop once the instrument has been quiet this long (default 300)\n"
    "  -t, --total MS   stop after this long in all (default 5000)\n"
    "  -r, --raw        write the bytes unchanged (default: CR as a line break, other\n"
    "                   control bytes as \\xNN)\n"
    "  -v, --verbose    trace the link's traffic on standard error; with --observe,\n"
    "                   say where copies were lost\n"
    "      --browse     list the servers DNS-SD finds (through avahi-daemon), one line\n"
    "                   each, and send nothing to any of them; ends once all found are\n"
    "                   resolved, after -t at the latest\n"
    "      --observe HOST:PORT  observe the server whose observe port this is\n"
    "  -h, --help       print this help\n"
    "      --version    print the program's name and version\n"
    "\n"
    "Exit status: 0 answered, 1 the link did not open, 2 bad usage, 3 no answer.\n"
    "With --browse: 0 servers found, 1 avahi-daemon could not be asked, 3 none found.\n"
    "With --observe: 0 observed, 1 no room for another observer, 3 the port never answered.\n";

struct TOptions {
    uint32_t WaitMs = 300;
    uint32_t TotalMs = 5000;
    bool Raw = false;
    bool Verbose = false;
    bool Help = false;
    bool Version = false;
    bool Browse = false;
    bool TotalGiven = false;
    std::string Observe;
    std::vector<std::string> Words;
};

bool ParseMs(const std::string& text, uint32_t& value) {
    return text.size() <= 9 && VexParseDecimal(text, 999999999, value);
}

// The first bad option as a message, or none.
std::optional<std::string> ParseOptions(int argc, char** argv, TOptions& options) {
    struct TRow {
        const char* Short;
        const char* Long;
        bool* Flag;
        uint32_t* Value;
    };
    const TRow rows[] = {
        {"-w", "--wait", nullptr, &options.WaitMs}, {"-t", "--total", nullptr, &options.TotalMs},
        {"-r", "--raw", &options.Raw, nullptr},     {"-v", "--verbose", &options.Verbose, nullptr},
        {"-h", "--help", &options.Help, nullptr},   {nullptr, "--version", &options.Version, nullptr},
        {nullptr, "--browse", &options.Browse, nullptr},
    };
    bool onlyWords = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyWords || arg.size() < 2 || arg[0] != '-') {
            options.Words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyWords = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.erase(eq);
        }
        const TRow* row = nullptr;
        for (const TRow& r : rows)
            if ((r.Short && arg == r.Short) || arg == r.Long) row = &r;
        if (arg == "--observe") {
            if (inlineValue)
                options.Observe = *inlineValue;
            else if (i + 1 < argc)
                options.Observe = argv[++i];
            if (options.Observe.empty()) return "option --observe needs HOST:PORT";
            continue;
        }
        if (!row) return "unknown option " + arg;
        if (row->Flag) {
            if (inlineValue) return "option " + arg + " takes no value";
            *row->Flag = true;
            continue;
        }
        std::string value;
        if (inlineValue)
            value = *inlineValue;
        else if (i + 1 < argc)
            value = argv[++i];
        else
            return "option " + arg + " needs a number of milliseconds";
        if (!ParseMs(value, *row->Value)) return "option " + arg + ": not a number of milliseconds: " + value;
        if (row->Value == &options.TotalMs) options.TotalGiven = true;
    }
    return std::nullopt;
}

// Writes all of text to standard output, never blocked for good: a full pipe is waited for with poll,
// which a stop (stopWake) ends. False once the output is closed (a reader such as head that has read
// enough), failed, or the stop came.
bool WriteOut(std::string_view text, const TVexWake& stopWake) {
    while (!text.empty()) {
        // The wait itself goes on through signals; an error here is the stop or a broken output.
        const TVexResult<short> polled = VexPollWith(STDOUT_FILENO, POLLOUT, stopWake, -1);
        const short ready = polled.Value();
        if (!polled.Ok() || ready == 0 || (ready & POLLNVAL)) return false;
        // Up to PIPE_BUF bytes fit whole into a pipe that poll called writable.
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), std::min(text.size(), size_t{PIPE_BUF}));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Print(const TVexBytes& bytes, bool raw, const TVexWake& stopWake) {
    if (raw) return WriteOut(bytes, stopWake);
    std::string text;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\r' || b == '\n')
            text += '\n';
        else if (b == '\t' || (b >= 0x20 && b < 0x7F))
            text += c;
        else
            text += VexEscapedByte(b);
    }
    return WriteOut(text, stopWake);
}

// Everything the instrument sends until it has been quiet for waitMs, at most totalMs in all, or until
// stop or a closed output (outputClosed) ends it.
bool Collect(TVexLink& link, const TOptions& options, const std::stop_token& stop, const TVexWake& stopWake,
             bool& endsLine, bool& outputClosed) {
    constexpr int32_t MaxPerRead = 4096;
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(options.TotalMs);
    auto last = start;
    bool answered = false;
    while (Clock::now() < end && !stop.stop_requested()) {
        const int32_t waiting = link.Available();
        if (waiting > 0) {
            TVexBytes bytes;
            link.Receive(bytes, std::min(waiting, MaxPerRead), 1);
            if (!bytes.empty()) {
                if (!Print(bytes, options.Raw, stopWake)) {
                    outputClosed = true;
                    return true;
                }
                endsLine = bytes.back() == '\r' || bytes.back() == '\n';
                answered = true;
                last = Clock::now();
                continue;
            }
        }
        const auto quietEnd = last + std::chrono::milliseconds(options.WaitMs);
        const auto now = Clock::now();
        if (now >= quietEnd) break;
        // Woken by the instrument's next bytes, or at the end of the quiet time.
        const auto until = std::min(quietEnd, end);
        link.WaitAvailable(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
    }
    return answered;
}

void Error(const std::string& message) {
    std::fprintf(stderr, "vexmon-query: %s\n", message.c_str());
}

// Ends every way out through the return of main, so that the link is closed and its locks removed:
// SIGPIPE is ignored (a closed output is an error of the write instead), SIGINT, SIGTERM and SIGHUP stop
// the query in order, and an exception is reported.
int Run(int argc, char** argv, const std::stop_token& stop);

// --browse: asks avahi-daemon only, so no server (and no instrument) is disturbed.
int Browse(const TOptions& options, const std::stop_token& stop) {
    if (!options.Words.empty()) {
        Error("--browse takes no link specification: " + options.Words[0]);
        return exUsage;
    }
    std::string failure;
    const auto found = VexServer::VexDnsSdBrowse(options.TotalMs, stop, failure);
    if (!failure.empty()) {
        Error("cannot browse DNS-SD: " + failure);
        return exNotOpened;
    }
    for (const auto& server : found)
        std::printf("%s\n", server.Line().c_str());
    return found.empty() ? exNoAnswer : exOK;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything makes a descriptor: a link's socket or pipe must not become standard output.
    if (!VexOpenStandardDescriptors()) return exNotOpened;
    std::signal(SIGPIPE, SIG_IGN);
    VexServer::TVexSignalPipe signals;
    std::stop_source stop;
    TVexWake watchWake;
    std::jthread watch([&](std::stop_token own) {
        const std::stop_callback wake(own, [&] { watchWake.Signal(); });
        if (VexPollWith(signals.ReadEnd(), POLLIN, watchWake, -1).Value() > 0) stop.request_stop();
    });
    try {
        return Run(argc, argv, stop.get_token());
    } catch (const std::exception& error) {
        Error(error.what());
        return exNoAnswer;
    }
}

namespace {

// HOST:PORT, [V6]:PORT or V4:PORT. A host name is looked up as for a UDP link, while a stop can end
// the wait (stopped then says so), and its IPv4 address preferred.
std::optional<TVexEndpoint> ObserveTarget(const std::string& text, const std::stop_token& stop, bool& stopped) {
    if (auto endpoint = TVexEndpoint::Parse(text)) return endpoint;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    uint16_t port = 0;
    if (!VexParsePort(text.substr(colon + 1), port)) return std::nullopt;
    const TVexLookup found = VexLookUpHost(text.substr(0, colon), stop);
    stopped = found.Stopped;
    const TVexAddress address = VexPreferredAddress(found.Addresses);
    if (address.Empty()) return std::nullopt;
    return TVexEndpoint(address, port);
}

// Subscribes to an observe port and prints the copies of the replies until stop or the end of -t.
int Observe(const TOptions& options, const std::stop_token& stop) {
    namespace Wire = VexServer::VexObserveWire;
    bool stopped = false;
    const std::optional<TVexEndpoint> server = ObserveTarget(options.Observe, stop, stopped);
    if (stopped) {
        Error("cannot look up " + options.Observe + ": stopped by a signal");
        return exNotOpened;
    }
    if (!server) {
        Error("not HOST:PORT: " + options.Observe);
        return exUsage;
    }
    const TVexFd fd(::socket(server->Address().SystemFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{};
    const socklen_t toSize = server->ToSystem(to);
    // Connected: only the server's datagrams come in.
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), toSize) != 0) {
        Error("cannot reach " + server->Text() + ": " + std::strerror(errno));
        return exNotOpened;
    }
    TVexWake stopWake;
    const std::stop_callback cancel(stop, [&] { stopWake.Signal(); });
    const auto start = Clock::now();
    // Without -t: until stopped.
    const Clock::time_point end =
        options.TotalGiven ? start + std::chrono::milliseconds(options.TotalMs) : Clock::time_point::max();
    const auto send = [&](const std::string& message) { ::send(fd.Get(), message.data(), message.size(), 0); };
    std::string subscribe = Wire::Message(Wire::Subscribe);
    subscribe.resize(Wire::SubscribeSize, '\0');
    std::string keepAlive;
    bool observing = false;
    uint32_t windowS = 30;
    // Asked again every second until the cookie comes; then a keep-alive three times a window.
    auto nextSend = start;
    std::optional<uint8_t> lastSequence;
    bool endsLine = true;
    std::vector<char> buffer(65536);
    for (;;) {
        const auto now = Clock::now();
        if (stop.stop_requested() || now >= end) break;
        if (now >= nextSend) {
            send(keepAlive.empty() ? subscribe : keepAlive);
            nextSend = now + std::chrono::milliseconds(keepAlive.empty() ? 1000 : windowS * 1000 / 3);
        }
        const auto until = std::min(end, nextSend);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        const TVexResult<short> ready =
            VexPollWith(fd.Get(), POLLIN, stopWake, static_cast<int>(std::max<int64_t>(waitMs, 0)));
        if (!ready.Ok()) break;
        if (ready.Value() == 0) continue;
        const ssize_t n = ::recv(fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            // No server there yet (a refusal), or nothing after all: asked again at the next round.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
            Error("receive from " + server->Text() + ": " + std::strerror(errno));
            return exNotOpened;
        }
        const std::string_view got(buffer.data(), static_cast<size_t>(n));
        if (got.size() >= 4 && got.substr(0, 3) == Wire::Magic) {
            if (got[3] == Wire::Cookie && got.size() == Wire::CookieMessageSize && keepAlive.empty()) {
                keepAlive = Wire::Message(Wire::KeepAlive, got.substr(4, Wire::CookieSize));
                windowS = 0;
                for (size_t i = 4 + Wire::CookieSize; i < got.size(); ++i)
                    windowS = (windowS << 8) | static_cast<uint8_t>(got[i]);
                windowS = std::clamp<uint32_t>(windowS, 3, 3600);
                nextSend = Clock::now();
            } else if (got[3] == Wire::State && got.size() == 5) {
                if (static_cast<uint8_t>(got[4]) == Wire::StateFull) {
                    Error("the server at " + server->Text() + " has no room for another observer");
                    return exNotOpened;
                }
                if (!observing && options.Verbose)
                    std::fprintf(stderr, "vexmon-query: observing %s\n", server->Text().c_str());
                observing = true;
            }
            continue;
        }
        if (got.size() < 5) continue;
        const auto sequence = static_cast<uint8_t>(got[3]);
        if (options.Verbose && lastSequence && static_cast<uint8_t>(*lastSequence + 1) != sequence)
            std::fprintf(stderr, "vexmon-query: %u copies lost\n",
                         static_cast<unsigned>(static_cast<uint8_t>(sequence - *lastSequence - 1)));
        lastSequence = sequence;
        const TVexBytes data(got.substr(4));
        if (!Print(data, options.Raw, stopWake)) return exOK;
        endsLine = data.back() == '\r' || data.back() == '\n';
    }
    if (!keepAlive.empty()) send(Wire::Message(Wire::Leave, keepAlive.substr(4)));
    if (!options.Raw && !endsLine) WriteOut("\n", stopWake);
    if (!observing) {
        Error("no answer from the observe port " + server->Text());
        return exNoAnswer;
    }
    return exOK;
}

int Run(int argc, char** argv, const std::stop_token& stop) {
    TOptions options;
    if (auto bad = ParseOptions(argc, argv, options)) {
        Error(*bad);
        std::fputs(Usage, stderr);
        return exUsage;
    }
    if (options.Help) {
        std::fputs(Usage, stdout);
        return exOK;
    }
    if (options.Version) {
        std::printf("vexmon-query %s\n", VexServer::ProductVersion);
        return exOK;
    }
    if (options.Browse) return Browse(options, stop);
    if (!options.Observe.empty()) {
        if (!options.Words.empty()) {
            Error("--observe takes no link specification or commands: " + options.Words[0]);
            return exUsage;
        }
        return Observe(options, stop);
    }
    if (options.Words.size() > 2) {
        Error("unexpected argument: " + options.Words[2] + " (the commands are one argument; quote them)");
        std::fputs(Usage, stderr);
        return exUsage;
    }
    if (options.Words.empty()) {
        Error("no link specification given");
        std::fputs(Usage, stderr);
        return exUsage;
    }
    const std::string& text = options.Words[0];
    const TVexLinkSpec spec(text);
    if (!spec.Valid) {
        Error("not a link specification: " + text);
        return exUsage;
    }
    // Trace lines would mix with the answer on standard output.
    if (options.Verbose)
        VexSetConsoleSink([](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
        });
    const uint16_t traceMask = options.Verbose ? tmError | tmIssued | tmReply | tmDropped : 0;
    TVexOpenFailure failure;
    const std::unique_ptr<TVexLink> link = TVexLink::Open(spec, traceMask, &failure, stop);
    if (!link) {
        Error("the link " + spec.FullText() + " did not open: " +
              (stop.stop_requested() ? std::string("stopped by a signal") : failure.Reason));
        return exNotOpened;
    }
    // A signal ends the waits for the instrument, and for a reader that does not read, at once.
    TVexWake stopWake;
    const std::stop_callback cancel(stop, [&] {
        link->Cancel();
        stopWake.Signal();
    });
    if (options.Words.size() == 1) {
        if (link->DeviceID.empty()) {
            Error("the link " + link->Name() + " opened without identifying its instrument");
            return exNoAnswer;
        }
        std::printf("%s\n", link->DeviceID.c_str());
        return exOK;
    }
    // Pass-through, as the server relays: every byte the instrument sends is shown, echoes included.
    link->NoEcho = true;
    link->Write(options.Words[1], 0);
    bool endsLine = true;
    bool outputClosed = false;
    if (!Collect(*link, options, stop, stopWake, endsLine, outputClosed)) {
        Error("no answer from " + link->Name());
        return exNoAnswer;
    }
    // A terminal prompt should not follow the answer on its line.
    if (!options.Raw && !endsLine && !outputClosed) WriteOut("\n", stopWake);
    return exOK;
}
} // namespace
