/*
 * Checks the free functions that turn bytes and numbers into text and back, one test per function,
 * each driven by a table of inputs and expected results. The rows sit mostly on boundaries: the
 * first and last accepted value and its refused neighbours. Inputs that contain a NUL use the s
 * suffix, because a plain literal would be cut at that byte.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <string>
#include <utility>

#include "base/VexText.h"

namespace {

using namespace std::string_literals;

TEST(Text, HexByte) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0, "00"}, {10, "0a"}, {0x3c, "3c"}, {0xa0, "a0"}, {255, "ff"}};
    for (const auto& [b, text] : cases)
        EXPECT_EQ(VexHexByte(b), text);
}

TEST(Text, HexDigitOfEitherCaseOnly) {
    // The refused characters are the direct neighbours of the accepted ranges: '/' and ':' around
    // the digits, '@' and 'G' around A to F, '`' and 'g' around a to f. A comparison that is off
    // by one shows up there.
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                          {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                          {' ', -1}, {'\0', -1}};
    for (const auto& [c, value] : cases)
        EXPECT_EQ(VexHexDigit(c), value) << c;
}

TEST(Text, PrintableEscapesControlAnd8BitBytesOnly) {
    // Space and '~' are the first and last bytes shown as they are; 0x1f and 0x7f lie just
    // outside. A line feed becomes \x0a here, whereas VexEscapedText writes it as \n.
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {"QM309203", "QM309203"},
        {" ~", " ~"},
        {"a\rb\n", "a\\x0db\\x0a"},
        {"\x1f\x7f\x80\xff"s, "\\x1f\\x7f\\x80\\xff"},
        {"\0x"s, "\\x00x"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(VexPrintable(text), shown) << VexPrintable(text);
    EXPECT_EQ(VexEscapedByte(0x0d), "\\x0d");
}

TEST(Text, EscapedTextKeepsOneLineThatMovesNoTerminal) {
    // A backslash is doubled, so text that already contains "\n" as two characters cannot be
    // mistaken for an escaped line feed.
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {"QM309203", "QM309203"},
        {"QM\n3\r09\x1b[2J", "QM\\n3\\r09\\x1b[2J"},
        {"a\tb", "a\\tb"},
        {"back\\slash", "back\\\\slash"},
        {"\0\x1f\x7f"s, "\\x00\\x1f\\x7f"},
        {"/dev/serial/by-id/usb-Vexmon_\xc3\xa9", "/dev/serial/by-id/usb-Vexmon_\xc3\xa9"}, // UTF-8 stays
    };
    // The message goes through VexPrintable, so a failing row's control bytes do not reach the
    // terminal raw.
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(VexEscapedText(text), shown) << VexPrintable(text);
}

TEST(Text, Utf8IsCheckedForWellFormedSequencesOnly) {
    // The literal "Pr\xc3\xbc" "fplatz" is split because a hex escape takes every hex digit that
    // follows it, and the f would be drawn into \xbc.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"Bench A", true},
        {"Pr\xc3\xbc" "fplatz", true},          // two bytes
        {"\xe2\x82\xac", true},                // three
        {"\xf0\x9f\x94\xac", true},           // four
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF, the last
        {"\xff", false},                         // no lead byte at all
        {"\xbc", false},                         // a continuation without its lead
        {"\xc3", false},                         // cut short
        {"\xc3x", false},                        // a lead followed by no continuation
        {"\xc0\xaf", false},                    // over-long "/"
        {"\xe0\x80\xaf", false},               // over-long again
        {"\xed\xa0\x80", false},               // a surrogate
        {"\xf4\x90\x80\x80", false},          // above U+10FFFF
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(VexValidUtf8(text), valid) << VexPrintable(text);
}

TEST(Text, DecimalTakesDigitsOnlyUpToTheLimit) {
    struct TCase {
        const char* Text;
        uint32_t Max;
        bool Ok;
        // Compared only when Ok is true; refused rows hold 0 as a filler.
        uint32_t Value;
    };
    const TCase cases[] = {
        {"0", 10, true, 0},
        {"017000", 65535, true, 17000},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"4294967295", UINT32_MAX, true, UINT32_MAX},
        {"4294967296", UINT32_MAX, false, 0},
        // Long enough to wrap a 64-bit accumulator if the limit were checked only at the end.
        {"99999999999999999999999", UINT32_MAX, false, 0},
        {"", 10, false, 0},
        {"+1", 10, false, 0},
        {"-1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"1x", 10, false, 0},
    };
    for (const TCase& c : cases) {
        // A marker value: a refused text must leave the output as it was. Leading zeros are
        // accepted and do not mean octal, so "017000" gives 17000.
        uint32_t value = 12345;
        EXPECT_EQ(VexParseDecimal(c.Text, c.Max, value), c.Ok) << c.Text;
        EXPECT_EQ(value, c.Ok ? c.Value : 12345u) << c.Text;
    }
}

TEST(Text, IPv4TextTakesNetworkOrder) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x7F000001, "127.0.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"}, {0xC0000201, "192.0.2.1"},
        {0x0A00000A, "10.0.0.10"}};
    for (const auto& [hostOrder, text] : cases)
        EXPECT_EQ(VexIPv4Text(htonl(hostOrder)), text);
}

} // namespace
