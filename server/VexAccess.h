#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace VexServer {

// An IPv4 network in host byte order: an address matches when its bits under Mask equal Address.
struct TVexNetwork {
    uint32_t Address = 0;
    uint32_t Mask = 0;

    bool Contains(uint32_t hostOrder) const { return (hostOrder & Mask) == Address; }
    // "10.1.0.0/16"; a single address as "192.0.2.7/32".
    std::string Text() const;
    bool operator==(const TVexNetwork&) const = default;
};

// A dotted IPv4 address ("192.0.2.7", four decimal parts without leading zeros) in host byte order.
bool VexParseAddress(const std::string& text, uint32_t& hostOrder);
// An address (a network of one) or an address with a prefix length 0..32 ("10.1.0.0/16"). Host bits
// under the prefix are cleared, so "10.1.2.3/16" is the network 10.1.0.0/16.
bool VexParseNetwork(const std::string& text, TVexNetwork& network);
// An address in host byte order as "192.0.2.7".
std::string VexAddressText(uint32_t hostOrder);

// Whom the server serves: every sender while the list is empty, otherwise only senders in one of its
// networks. The server's gate asks it before a datagram can touch the relay's state.
class TVexAccess {
public:
    // At most this many refused addresses are named; past that one line says more were refused, so a
    // flood of forged senders can neither grow the memory nor the console output without bound.
    static constexpr size_t MaxReported = 1024;

    using TNetworks = std::vector<TVexNetwork>;
    void SetNetworks(TNetworks networks) { FNetworks = std::move(networks); }
    const TNetworks& Networks() const { return FNetworks; }
    bool Empty() const { return FNetworks.empty(); }
    // The networks as "a/n, b/m".
    std::string Text() const;
    // The sender's address in network byte order, as the socket has it. With Verbose each refused
    // address is reported once, on its first datagram.
    bool Allows(uint32_t networkOrder);

    // Set before the receiving thread starts.
    bool Verbose = false;

private:
    void ReportRefused(uint32_t hostOrder);

    TNetworks FNetworks;
    std::mutex FLock; // guards the two fields below
    std::unordered_set<uint32_t> FReported;
    bool FReportedOverflow = false;
};

} // namespace VexServer
