// Link specifications: whatever parses writes back a full text that parses again to the same fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/VexLinkSpec.h"
#include "fuzz/FuzzCheck.h"

namespace {

// A demo server is written back by its host name, whose address is looked up when the link opens.
bool FromDemoTable(const TVexLinkSpec& spec) {
    for (const TVexDemoSpec& demo : VexDemoServers)
        if (spec.HostName == demo.HostName && spec.Address == demo.Address) return true;
    return false;
}

// The fields that the method uses; the others keep whatever an earlier parse left.
std::string Fields(const TVexLinkSpec& s, bool reread) {
    std::string f = "kind " + std::to_string(s.LinkKind) + " id '" + s.Identifier + "'";
    switch (s.Method()) {
    case lpTTY:
    case lpUSB:
        f += " device '" + s.DeviceName + "' number " + std::to_string(s.Number) + " rate " +
             std::to_string(s.Rate);
        break;
    case lpUDP:
        f += " host '" + s.HostName + "' address '" + (reread && FromDemoTable(s) ? "" : s.Address) +
             "' port " + std::to_string(s.Number) + " reply " + std::to_string(s.ReplyId);
        break;
    case lpNIL:
        f += " ident '" + s.Ident + "' vendor '" + s.Vendor + "'";
        break;
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Reused as the connection manager reuses its object; building the matchers each time would be
    // most of the work.
    static TVexLinkSpec first, second;
    const std::string text(reinterpret_cast<const char*>(data), size);
    first.Parse(text);
    const std::string full = first.FullText();
    const std::string brief = first.ShortText();
    if (!first.Valid) {
        VEX_FUZZ_CHECK(full.empty() && brief.empty(), "invalid '" + vexfuzz::Escaped(text) + "' has a text");
        return 0;
    }
    const std::string what = "'" + vexfuzz::Escaped(text) + "' wrote '" + vexfuzz::Escaped(full) + "'";
    VEX_FUZZ_CHECK(!full.empty(), what);
    second.Parse(full);
    VEX_FUZZ_CHECK(second.Valid, what + ", which does not parse");
    VEX_FUZZ_CHECK(Fields(second, false) == Fields(first, true),
                   what + ": " + Fields(first, true) + " read back as " + Fields(second, false));
    VEX_FUZZ_CHECK(second.FullText() == full, what + ", which writes '" + second.FullText() + "'");
    return 0;
}
