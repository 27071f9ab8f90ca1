/*
 * Parses IPv4 addresses and networks, writes them back as text and decides which senders pass.
 * Values are held in host byte order so that masks and shifts work on plain integers; senders are
 * converted on entry to Allows. Allows reads the network list without a lock, so the list must not
 * change while another thread calls it. The lock covers only the record of refused addresses.
 */
#include "server/VexAccess.h"

#include <arpa/inet.h>

#include "base/VexConsole.h"
#include "base/VexText.h"

namespace VexServer {

std::string VexAddressText(uint32_t hostOrder) {
    return VexIPv4Text(htonl(hostOrder));
}

std::string TVexNetwork::Text() const {
    int prefix = 0;
    for (uint32_t bit = uint32_t{1} << 31; bit != 0 && (Mask & bit); bit >>= 1)
        ++prefix;
    return VexAddressText(Address) + "/" + std::to_string(prefix);
}

bool VexParseAddress(const std::string& text, uint32_t& hostOrder) {
    // inet_pton takes exactly four decimal parts 0..255 and refuses leading zeros, which other parsers
    // would read as octal.
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    hostOrder = ntohl(address.s_addr);
    return true;
}

bool VexParseNetwork(const std::string& text, TVexNetwork& network) {
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (!VexParseAddress(text.substr(0, slash), address)) return false;
    uint32_t prefix = 32;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // "/0" passes, while "/08" and "/016" are refused.
        if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return false;
        if (!VexParseDecimal(digits, 32, prefix)) return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly.
    network.Mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    // Contains compares masked bits with Address, so a leftover host bit would make it match
    // nothing.
    network.Address = address & network.Mask;
    return true;
}

std::string TVexAccess::Text() const {
    std::string text;
    for (const TVexNetwork& network : FNetworks)
        text += (text.empty() ? "" : ", ") + network.Text();
    return text;
}

bool TVexAccess::Allows(uint32_t networkOrder) {
    if (FNetworks.empty()) return true;
    const uint32_t address = ntohl(networkOrder);
    for (const TVexNetwork& network : FNetworks)
        if (network.Contains(address)) return true;
    if (Verbose) ReportRefused(address);
    return false;
}

void TVexAccess::ReportRefused(uint32_t hostOrder) {
    std::string line;
    {
        const std::lock_guard<std::mutex> guard(FLock);
        if (FReported.count(hostOrder)) return;
        if (FReported.size() >= MaxReported) {
            if (FReportedOverflow) return;
            FReportedOverflow = true;
            line = "Client: refused more than " + std::to_string(MaxReported) +
                   " addresses; further ones are not reported";
        } else {
            FReported.insert(hostOrder);
            line = "Client: refused " + VexAddressText(hostOrder) + " (not in an allowed network)";
        }
    }
    // Printed after the guard is released, so console output does not hold the lock.
    VexConsoleLine(line);
}

} // namespace VexServer
