/*
 * Turns the text of an address or network into a masked prefix, and decides by such prefixes
 * whether a sender is served. Allows asks Contains first and goes on to ReportRefused only for a
 * refusal with Verbose set. The network list is read without a lock, so it must not be replaced
 * while another thread asks; the lock covers only the record of reported addresses.
 */
#include "server/VexAccess.h"

#include "base/VexConsole.h"
#include "base/VexText.h"

namespace VexServer {

std::string TVexNetwork::Text() const {
    return Address.Text() + "/" + std::to_string(Bits);
}

bool VexParseNetwork(const std::string& text, TVexNetwork& network) {
    const size_t slash = text.find('/');
    // inet_pton takes exactly four decimal parts 0..255 and refuses leading zeros, which other parsers
    // would read as octal; a scope has no place in a network.
    const std::string address = text.substr(0, slash);
    if (address.find('%') != std::string::npos) return false;
    const auto parsed = TVexAddress::Parse(address);
    if (!parsed) return false;
    const uint32_t total = parsed->IsV4() ? 32 : 128;
    uint32_t bits = total;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // A lone "0" passes, while "/08" is refused like a leading zero in the address.
        if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
        if (!VexParseDecimal(digits, total, bits)) return false;
    }
    // Keep only the prefix's bits.
    std::array<uint8_t, 16> bytes = parsed->Bytes();
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t first = i * 8;
        if (first >= bits) bytes[i] = 0;
        else if (first + 8 > bits) bytes[i] &= static_cast<uint8_t>(0xff << (first + 8 - bits));
    }
    if (parsed->IsV4()) {
        uint32_t hostOrder = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                             bytes[3];
        network.Address = TVexAddress::V4(hostOrder);
    } else {
        network.Address = TVexAddress::V6(bytes);
    }
    // Reached only after every check, so a refused text leaves the caller's network untouched.
    network.Bits = bits;
    return true;
}

std::string TVexAccess::Text() const {
    std::string text;
    for (const TVexNetwork& network : FNetworks)
        text += (text.empty() ? "" : ", ") + network.Text();
    return text;
}

bool TVexAccess::Contains(const TVexAddress& address) const {
    if (FNetworks.empty()) return true;
    for (const TVexNetwork& network : FNetworks)
        if (network.Contains(address)) return true;
    return false;
}

bool TVexAccess::Allows(const TVexAddress& address) {
    if (Contains(address)) return true;
    if (Verbose) ReportRefused(address);
    return false;
}

void TVexAccess::ReportRefused(const TVexAddress& address) {
    std::string line;
    {
        const std::lock_guard<std::mutex> guard(FLock);
        // Looked up before the limit, so an address already named stays silent when the set is
        // full. The 1025th distinct address gives the closing line, later ones nothing.
        if (FReported.count(address)) return;
        if (FReported.size() >= MaxReported) {
            if (FReportedOverflow) return;
            FReportedOverflow = true;
            line = "Client: refused more than " + std::to_string(MaxReported) +
                   " addresses; further ones are not reported";
        } else {
            FReported.insert(address);
            line = "Client: refused " + address.Text() + " (not in an allowed network)";
        }
    }
    // Written after the lock is released, so slow console output holds up no other thread here.
    VexConsoleLine(line);
}

} // namespace VexServer
