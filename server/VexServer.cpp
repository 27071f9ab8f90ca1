#include "server/VexServer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "driver/VexConsole.h"
#include "driver/VexError.h"
#include "driver/VexLink.h"
#include "discovery/VexCon.h"

namespace VexServer {

namespace {
constexpr uint16_t VerboseTraceMask = tmError;
constexpr uint16_t DebugTraceMask = 0x02FF;

std::string UpperHex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string DottedAddress(uint32_t networkOrder) {
    const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}
} // namespace

TVexServe::TVexServe() = default;

TVexServe::~TVexServe() {
    // The threads use the socket and the link, so they go first.
    StopThreads();
    Downstream.reset();
    Upstream.reset();
    if (Socket) {
        Socket->Close();
        Socket.reset();
    }
    ConMan.reset();
}

TVexLink& TVexServe::Link() const {
    return *ConMan->GetLink(0);
}

void TVexServe::StopThreads() {
    for (TVexThread* thread :
         {static_cast<TVexThread*>(Downstream.get()), static_cast<TVexThread*>(Upstream.get())}) {
        if (thread && !thread->Terminated()) {
            thread->Terminate();
            thread->WaitFor();
        }
    }
}

void TVexServe::ReportNoDevice() const {
    static constexpr std::string_view Fixed[] = {
        "Server: NO DEVICE AVAILABLE",
        "  1. Check an instance of the server is not already running.",
        "  2. Delete any stale lock file for the device (in /var/lock)",
        "  3. Check your USB Vexmon is connected, working and powered on.",
        "  4. Confirm the device descriptor exists (e.g. COM4, /dev/ttyUSB0 etc)",
    };
    for (std::string_view line : Fixed)
        VexConsoleLine(line);
    // Only a candidate that failed for another reason than its absence shows that a device is there.
    const auto& failures = ConMan->Failures();
    const bool noneExists =
        ConMan->Tried() > 0 && std::all_of(failures.begin(), failures.end(),
                                           [](const auto& a) { return !a.IsSpec || a.Failure.Missing; });
    if (!ConMan->ProbePath.empty()) {
        VexConsoleLine("  5. Check your probe file exists: " + ConMan->ProbePath);
    } else if (noneExists) {
        VexConsoleLine("  5. Connection is normally automatic (if the descriptor exists). None of the");
        VexConsoleLine("     descriptors tried exists here: connect the device or, if it has another");
        VexConsoleLine("     name, create a probe file called \"vexserve.prb\" that lists it and put it");
        VexConsoleLine("     anywhere in the path");
        VexConsoleLine("     \"" + ConMan->SearchPath + "\".");
    } else {
        VexConsoleLine("  5. Connection is normally automatic (if the descriptor exists). However, you");
        VexConsoleLine("     may need to create a server probe file if the descriptor does exist but the");
        VexConsoleLine("     server still fails to connect. This appears to be what has happened here so");
        VexConsoleLine("     create a probe file called \"vexserve.prb\" and put it anywhere in the path");
        VexConsoleLine("     \"" + ConMan->SearchPath + "\".");
    }
    VexConsoleLine("  6. Ensure the server process has permission to access the server probe file.");
    VexConsoleLine("  7. Ensure the probe file lists your device (e.g. USB:COM4, USB:/dev/ttyUSB0 etc)");
    VexConsoleLine(std::string("  8. For more troubleshooting information see ") + TroubleshootingAddress);
}

void TVexServe::ReportCandidates() const {
    for (const std::string& note : ConMan->LoadNotes)
        VexConsoleLine("Server: " + note);
    for (const TVexConAttempt& attempt : ConMan->Failures()) {
        if (attempt.IsSpec)
            VexConsoleLine("Server: could not open " + attempt.Name + ": " + attempt.Failure.Reason);
        else
            VexConsoleLine("Server: skipped \"" + attempt.Name + "\": " + attempt.Failure.Reason);
    }
    const int32_t unreported = ConMan->Unparsed() - TVexConMan::MaxUnparsedReported;
    if (unreported > 0)
        VexConsoleLine("Server: skipped " + std::to_string(unreported) +
                       " more lines that are not link specifications");
}

std::string TVexServe::NoDeviceFailure() const {
    const std::string source = ConMan->ProbePath.empty() ? "the built-in list" : ConMan->ProbePath;
    const int32_t tried = ConMan->Tried();
    if (tried == 0) return "no device opened: no link specification in " + source + " (-v shows a checklist)";
    return "no device opened: " + std::to_string(tried) + (tried == 1 ? " candidate" : " candidates") +
           " tried from " + source + " (-v shows why, and a checklist)";
}

bool TVexServe::Open() {
    Failure.clear();
    ConMan = std::make_unique<TVexConManFile>();
    ConMan->SetProbeFile(ProbeFile);
    ConMan->Open(Count);
    if (Verbose) ReportCandidates();
    if (ConMan->Count() == 0) {
        Failure = NoDeviceFailure();
        if (Verbose) ReportNoDevice();
        return false;
    }
    TVexLink& link = Link();
    if (Verbose == 1) link.TraceMask = VerboseTraceMask;
    if (Verbose >= 2) link.TraceMask = DebugTraceMask;
    if (Verbose) VexConsoleLine("Server: opened device " + link.Name());

    Socket = std::make_unique<TVexUdpSocket>();
    if (!Socket->Bind("0.0.0.0", Port) || Socket->LastError() != 0) {
        uint16_t number = 0;
        const std::string reason = !Port.empty() && !VexParsePort(Port, number)
                                       ? std::string("not a port number")
                                       : std::system_category().message(Socket->LastError());
        Failure = "cannot bind UDP port \"" + Port + "\": " + reason;
        if (Verbose) {
            VexConsoleLine("Server: FUBAB. Failed to open port " + Port);
            VexConsoleLine("  Is the server (or another process) already running using this port?");
            VexConsoleLine("  You can check from the command line using \"netstat -ln | grep " + Port + "\"");
        }
        return false;
    }
    if (Verbose) {
        // An empty port text (or port 0) lets the system choose; the operator needs to learn which one it
        // chose.
        uint16_t asked = 0;
        const bool systemChosen = Port.empty() || (VexParsePort(Port, asked) && asked == 0);
        const std::string port = systemChosen ? std::to_string(Socket->LocalPort()) : Port;
        VexConsoleLine("Server: opened UDP socket on \"" + TVexUdpSocket::LocalName() + "\" port " + port);
        VexConsoleLine("Server: starting server process " + std::to_string(::getpid()));
    }
    Upstream = std::make_unique<TVexReply>(*this);
    Downstream = std::make_unique<TVexCommand>(*this);
    if (Verbose) VexConsoleLine("Server: server idle/start latency " + std::to_string(Latency) + " ms");
    return true;
}

TVexReply::TVexReply(TVexServe& server) : TVexStream(server) {
    Start();
}

TVexReply::~TVexReply() {
    Terminate();
    WaitFor();
}

void TVexReply::Execute() {
    TVexServe& server = Server;
    if (server.Verbose) VexConsoleLine("Server: upstream thread " + UpperHex(ThreadID()) + " running");
    TVexLink& link = server.Link();
    TVexUdpSocket& socket = *server.Socket;
    const int32_t latency = static_cast<int32_t>(server.Latency);
    TVexBytes data;
    while (!Terminated()) {
        int32_t n = link.Available();
        if (n > static_cast<int32_t>(MaxData)) n = MaxData;
        if (n <= 0) {
            // The back-off bounds the wait only: device output ends it at once.
            const int32_t sleep = server.PollSleep;
            if (link.WaitAvailable(static_cast<uint32_t>(sleep > 0 ? sleep : 1))) continue;
            // Read again: a command relayed during the wait has reset the sleep, and doubling the old
            // value would undo that reset.
            const int32_t current = server.PollSleep;
            if (current < latency) server.PollSleep = current * 2;
            continue;
        }
        server.PollSleep = 1;
        link.Receive(data, n, 1);
        if (data.empty()) continue;
        const size_t size = data.size() < MaxData ? data.size() : MaxData;
        FBuffer[0] = static_cast<char>(server.HeaderId);
        FBuffer[1] = static_cast<char>(server.HeaderId);
        FBuffer[2] = static_cast<char>(server.Tag.load());
        FBuffer[3] = static_cast<char>(server.Sequence.load());
        data.copy(FBuffer.data() + 4, size);
        server.Sequence = static_cast<uint8_t>(server.Sequence + 1);
        socket.SendBuffer(FBuffer.data(), 4 + size); // a lost reply is the protocol's business
    }
}

TVexCommand::TVexCommand(TVexServe& server) : TVexStream(server) {
    Start();
}

TVexCommand::~TVexCommand() {
    Terminate();
    WaitFor();
}

void TVexCommand::Execute() {
    TVexServe& server = Server;
    if (server.Verbose) VexConsoleLine("Server: downstream thread " + UpperHex(ThreadID()) + " running");
    TVexLink& link = server.Link();
    TVexUdpSocket& socket = *server.Socket;
    link.NoEcho = true;
    while (!Terminated()) {
        const TVexBytes datagram = socket.RecvPacket(static_cast<int32_t>(server.Latency));
        if (datagram.size() < 2) continue;
        if (server.Verbose && socket.PeerAddress() != server.ClientAddress) {
            server.ClientAddress = socket.PeerAddress();
            VexConsoleLine("Client: new connection " + DottedAddress(server.ClientAddress));
        }
        const auto tag = static_cast<uint8_t>(datagram[0]);
        if (server.Verbose >= 2 && tag == 0x21) VexConsoleLine("Client: protocol reset, packet loss?");
        server.PollSleep = 1;
        server.Tag = tag;
        try {
            link.Write(datagram.substr(1), 0);
        } catch (const EVexLink&) {
            // A command the link cannot take (its queue aborted or full) is lost like a lost datagram;
            // the relay goes on for the next one.
        }
    }
}

} // namespace VexServer
