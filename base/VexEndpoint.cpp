/*
 * Turns IP addresses and address-with-port pairs from text or socket structures into one internal
 * form and back, and classifies, matches and hashes them. Addresses are kept in network byte
 * order, with the bytes an IPv4 address does not use left at zero, which comparison and hashing
 * depend on. Both parsing and reading a socket structure build IPv6 values through the same
 * factory, which folds mapped addresses into IPv4, so a peer compares equal whichever socket it
 * came through. Endpoint parsing splits off the port and leaves the rest to address parsing; input
 * that doesn't fit yields an empty optional rather than an exception.
 */
#include "base/VexEndpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<TVexEndpoint>, "TVexAtomicEndpoint copies it word by word");

namespace {

// The leading 96 bits of an IPv4-mapped IPv6 address. V6 uses them to recognise such an address
// and V6Bytes to build one, so the two stay inverse.
constexpr std::array<uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Text made only of digits is the scope number itself; anything else is looked up as an interface
// name on this machine, so "eth0" parses only where that interface exists.
bool ParseScope(std::string_view text, uint32_t& scope) {
    if (text.empty()) return false;
    bool digits = true;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checked per digit, so number is at most UINT32_MAX before the next multiplication and
        // the 64-bit value cannot wrap, however long the text.
        if (number > UINT32_MAX) return false;
    }
    if (digits) {
        scope = static_cast<uint32_t>(number);
        return true;
    }
    // IF_NAMESIZE counts the terminating zero, so a name of that length or more cannot be an
    // interface.
    if (text.size() >= IF_NAMESIZE) return false;
    const std::string name(text);
    scope = if_nametoindex(name.c_str());
    return scope != 0;
}

// Takes plain decimal digits only, without sign or space. The five-character limit keeps value at
// 99999 or less, so the range check sees the true number: "65535" passes, "65536" fails and
// "00080" gives 80.
bool ParsePortText(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

TVexAddress TVexAddress::V4(uint32_t address) {
    TVexAddress result;
    result.FFamily = EFamily::V4;
    // Network order puts the first octet first on any machine: 0xC0000201 is stored as 192, 0, 2,
    // 1.
    const uint32_t network = htonl(address);
    std::memcpy(result.FBytes.data(), &network, 4);
    return result;
}

TVexAddress TVexAddress::V6(const std::array<uint8_t, 16>& bytes, uint32_t scope) {
    // The scope is dropped here, since the result is an IPv4 address.
    if (std::equal(MappedPrefix.begin(), MappedPrefix.end(), bytes.begin())) {
        uint32_t network;
        std::memcpy(&network, bytes.data() + 12, 4);
        return V4(ntohl(network));
    }
    TVexAddress result;
    result.FFamily = EFamily::V6;
    result.FBytes = bytes;
    result.FScope = scope;
    return result;
}

// For None the result is the empty address, for which IsAny is false.
TVexAddress TVexAddress::Any(EFamily family) {
    if (family == EFamily::V4) return V4(0);
    if (family == EFamily::V6) {
        TVexAddress result;
        result.FFamily = EFamily::V6;
        return result;
    }
    return {};
}

std::optional<TVexAddress> TVexAddress::Parse(std::string_view text) {
    // inet_pton wants a terminated string of a sensible length; anything longer is no address.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN + IF_NAMESIZE) return std::nullopt;
    const auto percent = text.find('%');
    const std::string address(text.substr(0, percent));
    in_addr v4{};
    if (percent == std::string_view::npos && inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return V4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
    uint32_t scope = 0;
    // The scope comes after the address has parsed, so malformed addresses cause no interface
    // lookup.
    if (percent != std::string_view::npos && !ParseScope(text.substr(percent + 1), scope)) return std::nullopt;
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6, 16);
    auto result = V6(bytes, scope);
    // A scope belongs to an IPv6 address only, not to the IPv4 one a mapped address stands for.
    if (percent != std::string_view::npos && !result.IsV6()) return std::nullopt;
    return result;
}

int TVexAddress::SystemFamily() const {
    switch (FFamily) {
    case EFamily::V4: return AF_INET;
    case EFamily::V6: return AF_INET6;
    case EFamily::None: break;
    }
    return AF_UNSPEC;
}

uint32_t TVexAddress::V4Address() const {
    if (!IsV4()) return 0;
    uint32_t network;
    std::memcpy(&network, FBytes.data(), 4);
    return ntohl(network);
}

std::array<uint8_t, 16> TVexAddress::V6Bytes() const {
    if (!IsV4()) return FBytes;
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), MappedPrefix.data(), MappedPrefix.size());
    std::memcpy(bytes.data() + MappedPrefix.size(), FBytes.data(), 4);
    return bytes;
}

bool TVexAddress::IsAny() const {
    // An empty address also has all bytes zero, so it must be ruled out before they are compared.
    if (Empty()) return false;
    const size_t size = IsV4() ? 4 : 16;
    for (size_t i = 0; i < size; ++i)
        if (FBytes[i] != 0) return false;
    return true;
}

bool TVexAddress::IsLoopback() const {
    if (IsV4()) return FBytes[0] == 127;
    if (!IsV6()) return false;
    for (size_t i = 0; i < 15; ++i)
        if (FBytes[i] != 0) return false;
    return FBytes[15] == 1;
}

bool TVexAddress::IsMulticast() const {
    // The top four bits 1110 cover first octets 224 to 239.
    if (IsV4()) return (FBytes[0] & 0xf0) == 0xe0;
    return IsV6() && FBytes[0] == 0xff;
}

bool TVexAddress::InPrefix(const TVexAddress& prefix, unsigned bits) const {
    if (Empty() || FFamily != prefix.FFamily) return false;
    const unsigned total = IsV4() ? 32 : 128;
    if (bits > total) return false;
    const unsigned whole = bits / 8;
    if (std::memcmp(FBytes.data(), prefix.FBytes.data(), whole) != 0) return false;
    const unsigned rest = bits % 8;
    // Besides saving work, this keeps a full 128-bit prefix from reading FBytes[16], past the end.
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (FBytes[whole] & mask) == (prefix.FBytes[whole] & mask);
}

std::string TVexAddress::Text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (IsV4()) {
        inet_ntop(AF_INET, FBytes.data(), buffer, sizeof buffer);
        return buffer;
    }
    if (!IsV6()) return {};
    inet_ntop(AF_INET6, FBytes.data(), buffer, sizeof buffer);
    std::string text = buffer;
    if (FScope != 0) {
        char name[IF_NAMESIZE] = {};
        text += '%';
        // An index without a name is written as a number, which ParseScope also accepts.
        text += if_indextoname(FScope, name) != nullptr ? std::string(name) : std::to_string(FScope);
    }
    return text;
}

std::optional<TVexEndpoint> TVexEndpoint::Parse(std::string_view text) {
    std::string_view address, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The port separator must directly follow the bracket, so "[::1]" and "[::1]80" are both
        // refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address needs its brackets, or its last group would pass for the port.
        if (address.find(':') != std::string_view::npos) return std::nullopt;
    }
    uint16_t number = 0;
    if (!ParsePortText(port, number)) return std::nullopt;
    auto parsed = TVexAddress::Parse(address);
    if (!parsed) return std::nullopt;
    // Brackets hold an IPv6 text; "[192.0.2.1]:1" is no way of writing an IPv4 endpoint.
    if (text.front() == '[' && address.find(':') == std::string_view::npos) return std::nullopt;
    return TVexEndpoint(*parsed, number);
}

std::optional<TVexEndpoint> TVexEndpoint::FromSystem(const sockaddr* address, socklen_t size) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        // Copying into a typed local avoids assuming that the caller's buffer is aligned for this
        // structure; the size check above ensures all of it is there.
        std::memcpy(&v4, address, sizeof v4);
        return TVexEndpoint::V4(ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
    }
    if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        return TVexEndpoint(TVexAddress::V6(bytes, v6.sin6_scope_id), ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

socklen_t TVexEndpoint::ToSystem(sockaddr_storage& out, bool asV6) const {
    std::memset(&out, 0, sizeof out);
    // Plain IPv4 leaves first; past the empty check, one path serves both IPv6 and mapped IPv4,
    // because V6Bytes supplies the right sixteen bytes for either.
    if (FAddress.IsV4() && !asV6) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(FPort);
        std::memcpy(&v4.sin_addr, FAddress.Bytes().data(), 4);
        std::memcpy(&out, &v4, sizeof v4);
        return sizeof v4;
    }
    if (Empty()) return 0;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(FPort);
    std::memcpy(&v6.sin6_addr, FAddress.V6Bytes().data(), 16);
    v6.sin6_scope_id = FAddress.Scope(); // 0 for an IPv4 address
    std::memcpy(&out, &v6, sizeof v6);
    return sizeof v6;
}

std::string TVexEndpoint::Text() const {
    if (Empty()) return {};
    const std::string address = FAddress.Text();
    return (FAddress.IsV6() ? "[" + address + "]" : address) + ":" + std::to_string(FPort);
}

size_t TVexEndpoint::Hash() const {
    // FNV-1a over the fields, not the object's bytes: padding would make equal endpoints differ.
    uint64_t hash = 1469598103934665603ull;
    const auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    // These are the fields that equality compares, so equal endpoints hash alike; a field added to
    // the comparison may stay out of the hash, but not the reverse.
    mix(static_cast<uint8_t>(FAddress.Family()));
    for (uint8_t byte : FAddress.Bytes()) mix(byte);
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(FAddress.Scope() >> shift));
    mix(static_cast<uint8_t>(FPort >> 8));
    mix(static_cast<uint8_t>(FPort));
    return static_cast<size_t>(hash);
}

