#pragma once
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace VexServer {

// One server as DNS-SD shows it: where it is and what its TXT record says.
struct TVexDnsSdFound {
    std::string Name;
    std::string Interface;
    std::string Address;
    uint16_t Port = 0;
    std::map<std::string, std::string> Txt;

    // name="..." address=... port=... model=... ident=... link=... state=... holder=... interface=...
    std::string Line() const;
};

// Lists the "_vexmon._udp" servers that avahi-daemon finds: it only asks the daemon, so no server and no
// instrument receives anything. Ends once the daemon has said what it has for now and each server found
// is resolved, after timeoutMs at the latest, or at once on a stop. failure: why the daemon could not be
// asked (then the list is empty).
std::vector<TVexDnsSdFound> VexDnsSdBrowse(uint32_t timeoutMs, std::stop_token stop, std::string& failure);

} // namespace VexServer
