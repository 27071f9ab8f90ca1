#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/VexEndpoint.h"
#include "server/VexAdmission.h"

namespace VexServer {

// An IPv4 or IPv6 network: an address of the same family matches when its first Bits bits equal
// Address's (whose other bits are zero).
struct TVexNetwork {
    TVexAddress Address;
    unsigned Bits = 0;

    bool Contains(const TVexAddress& address) const { return address.InPrefix(Address, Bits); }
    // "10.1.0.0/16", "2001:db8::/32"; a single address as "192.0.2.7/32" or "2001:db8::1/128".
    std::string Text() const;
    bool operator==(const TVexNetwork&) const = default;
};

// An address (a network of one) or an address with a prefix length ("10.1.0.0/16", 0..32 for IPv4;
// "2001:db8::/32", 0..128 for IPv6). Host bits under the prefix are cleared, so "10.1.2.3/16" is the
// network 10.1.0.0/16. An IPv4-mapped IPv6 address is its IPv4 address, its prefix counted in IPv4 bits.
bool VexParseNetwork(const std::string& text, TVexNetwork& network);

// Whom the server serves (-a): every sender while the list is empty, otherwise only senders in one of
// its networks. A filter of the relay's admission chain, asked before a datagram can touch the relay's
// state.
class TVexAccess : public IVexAdmissionFilter {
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
    // With Verbose each refused address is reported once, on its first datagram.
    bool Allows(const TVexAddress& address);
    // Whether address is served, without a word (for a thread that must not write the console).
    bool Contains(const TVexAddress& address) const;
    bool Admit(const TVexReceived& about, size_t) override { return Allows(about.From.Address()); }

    // Set before the receiving thread starts.
    bool Verbose = false;

private:
    void ReportRefused(const TVexAddress& address);

    TNetworks FNetworks;
    std::mutex FLock; // guards the two fields below
    std::unordered_set<TVexAddress> FReported;
    bool FReportedOverflow = false;
};

} // namespace VexServer
