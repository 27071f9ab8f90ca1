#pragma once
#include <cstdint>
#include <string>

namespace VexServer {

// What the server was asked to do: set from the command line before Open, then only read, except that
// the endpoints write back a port the system chose.
struct TVexServeSettings {
    int32_t Count = 1;
    std::string Port = "16385";
    // The local address the UDP socket binds to: "0.0.0.0" is all IPv4 addresses, "::" all addresses
    // of both families, another address that one alone.
    std::string BindAddress = "0.0.0.0";
    std::string ProbeFile = "vexserve.prb";
    uint32_t Latency = 8;
    uint32_t Verbose = 0;
    // A pcapng file of both sides of the relay, made by Open; empty: no trace.
    std::string TracePath;
    // Also answer requests sent to the multicast group, on the port and the interfaces listened on.
    bool Multicast = false;
    // A simulated device hands its output over no faster than the serial line of a real one would.
    bool Pace = false;
    // The raw TCP endpoint, the RFC 2217 endpoint and the observe port: a port number each, empty while
    // it is off.
    std::string TcpPort;
    std::string Rfc2217Port;
    std::string ObservePort;
    // Observers at most, on the observe port and among the TCP connections each.
    uint32_t Observers = 8;
    // -w: with no device at start, serve the port and look for the device as after losing one, instead
    // of failing.
    bool Wait = false;
    // --http: the status pages name the device's identity records too.
    bool StatusPages = false;

    // The back-off of the search for a device: 1 s doubling to 10 s, unless the test-only environment
    // variable VEXMON_TEST_BACKOFF_MS=FIRST,MAX (milliseconds, 0 < FIRST <= MAX) shortens it.
    static constexpr uint32_t FirstRetryMs = 1000;
    static constexpr uint32_t LastRetryMs = 10000;
    uint32_t RetryFirstMs = FirstRetryMs;
    uint32_t RetryLastMs = LastRetryMs;
};

} // namespace VexServer
