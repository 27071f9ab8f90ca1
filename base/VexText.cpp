/*
 * Turns bytes and numbers into text and back and checks UTF-8, keeping no state between calls.
 * Both escaping functions go through the text byte by byte and send what must not be shown to
 * VexEscapedByte, which builds on VexHexByte. The UTF-8 check and the decimal parser give up at
 * the first byte that breaks their rules.
 */
#include "base/VexText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::string VexHexByte(uint8_t b) {
    static constexpr char Digits[] = "0123456789abcdef";
    return {Digits[b >> 4], Digits[b & 15]};
}

int VexHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string VexEscapedByte(uint8_t b) {
    return "\\x" + VexHexByte(b);
}

bool VexValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Strips the length marker from the lead byte: for 0xE2, three bytes long, the mask is
        // 0x7F >> 3 = 0x0F, which leaves 2.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Smallest code point each length may carry: C0 80 decodes to 0, below 0x80, so it fails
        // as over-long.
        static constexpr uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < Least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string VexPrintable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F)
            shown += c;
        else
            shown += VexEscapedByte(b);
    }
    return shown;
}

std::string VexEscapedText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Unsigned, since a signed char would make UTF-8 bytes negative and the b < 0x20 test
        // would escape them.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (b < 0x20 || b == 0x7F)
            shown += VexEscapedByte(b);
        else
            shown += c;
    }
    return shown;
}

bool VexParseDecimal(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so v never exceeds max before the next multiplication and
        // cannot overflow 64 bits.
        if (v > max) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

std::string VexIPv4Text(uint32_t networkOrder) {
    in_addr addr{};
    addr.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}
