#pragma once
#include <stop_token>
#include <string>
#include <vector>

#include "base/VexEndpoint.h"

// What a host name stands for: its addresses in the system's order, none when it does not resolve;
// Stopped when a stop ended the look-up first.
struct TVexLookup {
    std::vector<TVexAddress> Addresses;
    bool Stopped = false;
};

// Looks a host name up while the caller waits for the answer or a stop, whichever comes first. An
// address text (IPv4, or IPv6 without brackets) is taken as it is, without asking anybody. The look-up
// runs on a thread of its own, so a name server that never answers holds up nobody: a look-up that a
// stop leaves behind runs on until the system gives up, and is joined by a later one.
TVexLookup VexLookUpHost(const std::string& host, std::stop_token stop);

// The address to talk to of those a name has: its first IPv4 address, since a server listens on IPv4
// unless told otherwise, or else its first IPv6 one; none when there is none.
TVexAddress VexPreferredAddress(const std::vector<TVexAddress>& addresses);
