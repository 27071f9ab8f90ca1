#include "server/VexServer.h"

#include <cstdio>
#include <cstdlib>

#include "base/VexConsole.h"
#include "driver/VexSerialLatency.h"

namespace VexServer {

namespace {
// "FIRST,MAX" in milliseconds, both above 0 and FIRST not above MAX; false for anything else.
bool ParseBackoff(const char* text, uint32_t& first, uint32_t& last) {
    if (!text) return false;
    unsigned long a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(text, "%lu,%lu%c", &a, &b, &tail) != 2 || a == 0 || a > b || b > 3600000) return false;
    first = static_cast<uint32_t>(a);
    last = static_cast<uint32_t>(b);
    return true;
}
} // namespace

TVexServe::TVexServe() {
    // Tests of the search for a device need not wait out real seconds.
    ParseBackoff(std::getenv("VEXMON_TEST_BACKOFF_MS"), RetryFirstMs, RetryLastMs);
}

TVexServe::~TVexServe() {
    // The relay's threads use the links, and the links the relay's trace: threads, then links, then the
    // rest of the relay.
    Relay.StopThreads();
    Relay.Close();
    Devices.ConMan.reset();
}

TVexLink& TVexServe::Link() const {
    return *Devices.ConMan->GetLink(0);
}

std::string TVexServe::StatisticsLine() const {
    return "Server: statistics " + Statistics.Fields(HolderText());
}

bool TVexServe::Open(std::stop_token stop) {
    Failure.clear();
    if (!Relay.CheckTrace(Failure)) return false;
    // Changes made to a serial adapter are said where the other start-up lines go.
    if (Verbose)
        TVexSerialLatency::SetReport([](const std::string& text) { VexConsoleLine("Server: " + text); });
    TVexLink* const found = Devices.OpenFirst(stop);
    if (stop.stop_requested()) return false;
    if (!found && !Wait) {
        Failure = Devices.NoDeviceFailure();
        if (Verbose) Devices.ReportNoDevice();
        return false;
    }
    if (!Relay.Bind(Failure) || !Relay.OpenEndpoints(found, Failure)) return false;
    if (!TracePath.empty() && Verbose) VexConsoleLine("Server: tracing to " + TracePath);
    // The port is ours: clients are dropped, as while a lost device is looked for, until one opens.
    if (!found) VexConsoleLine(Devices.WaitingLine());
    Relay.Start(found, Devices);
    if (Verbose) VexConsoleLine("Server: server idle/start latency " + std::to_string(Latency) + " ms");
    return true;
}

} // namespace VexServer
