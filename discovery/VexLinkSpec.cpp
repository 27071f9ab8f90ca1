#include "discovery/VexLinkSpec.h"

#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "base/VexEndpoint.h"
#include "base/VexText.h"

// ---- Settings: demo servers ---------------------------------------------------------------------------
// Placeholders from the documentation ranges; replace them with the real demo hosts of a deployment.
// Host names must stay words (hyphens inside them allowed) joined by dots, the only form a specification
// can write back.
const std::array<TVexDemoSpec, 2> VexDemoServers = {{
    {"TALAVER", "192.0.2.10", "talaver.example.net"},
    {"ORDAL", "198.51.100.20", "ordal.example.org"},
}};
const char* const VexMulticastGroup = "230.10.10.10";
// -------------------------------------------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 4> MethodKeywords = {"TTY", "USB", "UDP", "NIL"};
constexpr std::array<TVexLinkMethod, 5> MethodOfKind = {lpTTY, lpUSB, lpUDP, lpUDP, lpNIL};

enum TMatcherIndex { miLine, miSerial, miHost, miNumbers, miNil };
constexpr std::array<const char*, 5> Patterns = {
    R"(^[^#]*(TTY|USB|UDP|NIL)\s*:\s*([^#]*)(.*)?)",
    R"(^((COM)([0-9]+)|((/dev/.*/?tty(S|USB))([0-9]+)?)|([^:]+))(\s*:\s*(\d+))?(\s*:\s*(\w+))?)",
    // A host name's labels may hold hyphens between their letters and digits, as host names do.
    R"(^((([0-9]{1,3}\.){3}[0-9]{1,3})|((\w+(?:-+\w+)*\.?)+))(\s*:\s*(.*))?)",
    R"(^([0-9A-F]{4})?\s*:?\s*([0-9A-F]{4})?\s*:?\s*([^\s]*)?)",
    R"((^(Q[MN][0-9A-Z]{6}))?(\s*:\s*([-_0-9A-Z]{8}))?(\s*:\s*([-_0-9A-Z]{8}))?)",
};

constexpr uint16_t DefaultPort = 16385;
constexpr const char* MulticastHost = "MULTICAST";
constexpr const char* NilIdentifier = "QM309203";
constexpr const char* NilIdent = "SIMULATE";
constexpr const char* NilVendor = "ZEPHALON";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimRight(std::string text) {
    while (!text.empty() && IsBlank(text.back()))
        text.pop_back();
    return text;
}

bool Hex(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = VexHexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

bool SignedDecimal(const std::string& text, int32_t& value) {
    uint32_t v = 0;
    if (!VexParseDecimal(text, std::numeric_limits<int32_t>::max(), v)) return false;
    value = static_cast<int32_t>(v);
    return true;
}

std::string Hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

bool ParseUDP(TVexLinkSpec& spec, const std::string& params) {
    spec.LinkKind = lkUDP;
    spec.Address.clear();
    spec.HostName.clear();
    spec.Number = DefaultPort;
    spec.ReplyId = 0;
    spec.Identifier.clear();
    std::vector<std::string> g;
    std::string numbers;
    if (!params.empty() && params[0] == '[') {
        // An IPv6 address, in brackets so that its colons are not taken for the fields' separators.
        const size_t close = params.find(']');
        if (close == std::string::npos) return false;
        const std::string_view inside = std::string_view(params).substr(1, close - 1);
        // Brackets hold an IPv6 text (a mapped IPv4 address reads as that IPv4 address).
        const auto address = TVexAddress::Parse(inside);
        if (!address || inside.find(':') == std::string_view::npos) return false;
        spec.Address = address->Text();
        // Then nothing, or the fields after a separator, as after any other host.
        size_t at = close + 1;
        while (at < params.size() && IsBlank(params[at]))
            ++at;
        if (at < params.size() && params[at] != ':') return false;
        if (at < params.size()) {
            ++at;
            while (at < params.size() && IsBlank(params[at]))
                ++at;
            numbers = params.substr(at);
        }
    } else if (spec.Matcher(miHost).Search(params, &g)) {
        spec.Address = g[2];
        spec.HostName = g[4];
        numbers = g[7];
        if (spec.HostName == MulticastHost) {
            spec.LinkKind = lkMCAST;
            spec.Address = VexMulticastGroup;
        } else if (!spec.HostName.empty()) {
            for (const auto& demo : VexDemoServers)
                if (spec.HostName == demo.Name) {
                    spec.HostName = demo.HostName;
                    spec.SetAddress(demo.Address);
                    break;
                }
        }
    }
    if (spec.Matcher(miNumbers).Search(numbers, &g)) {
        uint32_t port = 0;
        if (!g[1].empty()) {
            if (!Hex(g[1], port)) return false;
            spec.Number = static_cast<int32_t>(port);
        }
        if (!g[2].empty() && !Hex(g[2], spec.ReplyId)) return false;
        spec.Identifier = g[3];
    }
    return true;
}

bool ParseSerial(TVexLinkSpec& spec, TVexLinkMethod method, const std::string& params) {
    spec.LinkKind = method == lpUSB ? lkUSB : lkTTY;
    spec.DeviceName = "COM";
    spec.Number = 0;
    spec.Rate = spec.DefaultRate[method];
    std::vector<std::string> g;
    if (!spec.Matcher(miSerial).Search(params, &g)) return true;
    if (!g[2].empty()) {
        spec.DeviceName = g[2];
        if (!SignedDecimal(g[3], spec.Number)) return false;
    } else if (!g[5].empty()) {
        spec.DeviceName = g[5];
        if (!SignedDecimal(g[7], spec.Number)) return false;
    } else if (!g[8].empty()) {
        // Blanks before a colon or a comment are layout, not part of a device path.
        spec.DeviceName = TrimRight(g[8]);
        if (spec.DeviceName.empty()) return false;
        spec.Number = -1;
    }
    if (!g[10].empty() && !VexParseDecimal(g[10], std::numeric_limits<uint32_t>::max(), spec.Rate)) return false;
    spec.Identifier = g[12];
    return true;
}

void ParseNIL(TVexLinkSpec& spec, const std::string& params) {
    spec.LinkKind = lkNIL;
    spec.DeviceName = "/dev/null";
    spec.Number = -1;
    spec.Identifier = NilIdentifier;
    spec.Ident = NilIdent;
    spec.Vendor = NilVendor;
    std::vector<std::string> g;
    if (!spec.Matcher(miNil).Search(params, &g)) return;
    if (!g[2].empty()) spec.Identifier = g[2];
    if (!g[4].empty()) spec.Ident = g[4];
    if (!g[6].empty()) spec.Vendor = g[6];
}

// Whether text ends in a method keyword (case ignored): followed by a separator, that would start a
// specification of that method.
bool EndsInKeyword(const std::string& text) {
    if (text.size() < 3) return false;
    std::string tail = text.substr(text.size() - 3);
    for (char& c : tail)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* keyword : MethodKeywords)
        if (tail == keyword) return true;
    return false;
}

// The fields of a simulated instrument as written back. A field that ends in a method keyword cannot
// be followed by a separator; it only parses from a text that stopped there, so the fields after it
// hold their defaults and are left out.
std::string NilFields(const TVexLinkSpec& spec) {
    const std::array<const std::string*, 3> fields = {&spec.Identifier, &spec.Ident, &spec.Vendor};
    const std::array<const char*, 3> defaults = {NilIdentifier, NilIdent, NilVendor};
    size_t count = fields.size();
    for (size_t i = 0; i + 1 < fields.size(); ++i)
        if (EndsInKeyword(*fields[i])) {
            count = i + 1;
            break;
        }
    for (size_t i = count; i < fields.size(); ++i)
        if (*fields[i] != defaults[i]) count = fields.size(); // cannot be written at all: as it was
    std::string text = *fields[0];
    for (size_t i = 1; i < count; ++i)
        text += spec.Separator + *fields[i];
    return text;
}

bool ParseLine(TVexLinkSpec& spec, const std::string& text) {
    std::vector<std::string> g;
    if (!spec.Matcher(miLine).Search(text, &g)) return false;
    std::string keyword = g[1];
    for (char& c : keyword)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string& params = g[2];
    if (keyword == MethodKeywords[lpUDP]) return ParseUDP(spec, params);
    if (keyword == MethodKeywords[lpUSB]) return ParseSerial(spec, lpUSB, params);
    if (keyword == MethodKeywords[lpTTY]) return ParseSerial(spec, lpTTY, params);
    ParseNIL(spec, params);
    return true;
}

} // namespace

TVexLinkSpec::TVexLinkSpec(const std::string& text) {
    for (size_t i = 0; i < FMatchers.size(); ++i)
        FMatchers[i] = std::make_unique<TVexRegex>(Patterns[i], true);
    if (!text.empty()) Parse(text);
}

TVexLinkSpec::~TVexLinkSpec() = default;

void TVexLinkSpec::Parse(const std::string& text) {
    Valid = false;
    Rate = 0;
    Identifier.clear();
    Ident.clear();
    Vendor.clear();
    // A specification is one line (a probe file never gives more). A line break inside one, possible on
    // the command line, would let a field hide behind it that the written text does not read back as.
    if (text.find_first_of("\r\n") != std::string::npos) return;
    try {
        Valid = ParseLine(*this, text);
    } catch (...) {
        // Out of memory on a monstrous line is just another text that does not parse.
        Valid = false;
    }
}

TVexLinkMethod TVexLinkSpec::Method() const {
    return LinkKind < MethodOfKind.size() ? MethodOfKind[LinkKind] : lpTTY;
}

const TVexRegex& TVexLinkSpec::Matcher(int index) const {
    return *FMatchers.at(static_cast<size_t>(index));
}

std::string TVexLinkSpec::Text(bool full) const {
    if (!Valid) return {};
    const TVexLinkMethod method = Method();
    std::string text;
    if (full) text = std::string(MethodKeywords[method]) + Separator;
    switch (method) {
    case lpTTY:
    case lpUSB: {
        text += DeviceName;
        if (Number != -1) text += std::to_string(Number);
        if (!full) break;
        // A trailing word that starts with a digit would read back as the rate, so the rate goes first.
        const bool idLooksLikeRate = !Identifier.empty() && Identifier[0] >= '0' && Identifier[0] <= '9';
        if (Rate != DefaultRate[method] || idLooksLikeRate) text += Separator + std::to_string(Rate);
        if (!Identifier.empty()) text += Separator + Identifier;
        break;
    }
    case lpUDP: {
        const bool withId = full && !Identifier.empty();
        const bool withReply = withId || ReplyId != 0;
        const bool withPort = withReply || Number != DefaultPort;
        if (LinkKind == lkMCAST)
            text += MulticastHost;
        else if (!HostName.empty())
            text += HostName;
        else
            text += Address.find(':') != std::string::npos ? "[" + Address + "]" : Address;
        if (withPort) {
            text += Separator;
            if (Number != DefaultPort) text += Hex4(static_cast<uint32_t>(Number));
        }
        if (withReply) {
            text += Separator;
            if (ReplyId != 0) text += Hex4(ReplyId);
        }
        if (withId) text += Separator + Identifier;
        break;
    }
    case lpNIL:
        text += full ? NilFields(*this) : Identifier;
        break;
    }
    return text;
}

std::string TVexLinkSpec::FullText() const {
    return Text(true);
}
std::string TVexLinkSpec::ShortText() const {
    return Text(false);
}
