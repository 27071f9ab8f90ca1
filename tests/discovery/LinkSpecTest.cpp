/*
 * Checks the parser of link specifications, the one-line texts that name a serial, UDP or
 * simulated link. The central table gives for each text the parsed fields and the full and short
 * text written back; the full text is then parsed again and must yield the same fields and the
 * same text. Further tests reuse one object for many texts and feed random and very large input
 * through CheckSound, which applies the same round trip without knowing the expected fields.
 * Helper functions build the expected fields, so a row names only what differs from the defaults.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/VexLinkSpec.h"

namespace {

using namespace std::string_literals;

// The fields a parse produces, for comparing whole results at once.
struct TFields {
    // The order matters: Of and the builders below fill this struct by position, and several
    // neighbouring fields have the same type, so a swap would still compile.
    TVexLinkKind LinkKind;
    std::string DeviceName;
    int32_t Number;
    uint32_t Rate;
    std::string Address, HostName;
    uint32_t ReplyId;
    std::string Identifier, Ident, Vendor;

    // Ties references to every field, which makes equality cover them all. A field added to the
    // struct but not here would never be compared.
    auto Tie() const {
        return std::tie(LinkKind, DeviceName, Number, Rate, Address, HostName, ReplyId, Identifier, Ident,
                        Vendor);
    }
    bool operator==(const TFields& other) const { return Tie() == other.Tie(); }
};

// Lets a failed comparison print both field sets by name instead of as raw bytes. The kind appears
// as its number.
std::ostream& operator<<(std::ostream& out, const TFields& f) {
    return out << "{kind " << int(f.LinkKind) << ", dev '" << f.DeviceName << "', num " << f.Number
               << ", rate " << f.Rate << ", addr '" << f.Address << "', host '" << f.HostName << "', reply "
               << f.ReplyId << ", id '" << f.Identifier << "', ident '" << f.Ident << "', vendor '"
               << f.Vendor << "'}";
}

// Copies the parser's public fields into the comparable form; the order must match the declaration
// of TFields.
TFields Of(const TVexLinkSpec& s) {
    return {s.LinkKind, s.DeviceName, s.Number,     s.Rate,  s.Address,
            s.HostName, s.ReplyId,    s.Identifier, s.Ident, s.Vendor};
}

// Expected fields of a fresh object: what a branch does not set keeps the constructor's value.
TFields Serial(TVexLinkKind kind, const char* device, int32_t number, uint32_t rate, const char* id = "") {
    // Address, host, reply id, ident and vendor stay at their initial values, as a serial text
    // sets none of them.
    return {kind, device, number, rate, "", "", 0, id, "", ""};
}
// A UDP text leaves the device name at "COM" and the rate at 0. Port and reply id are hexadecimal
// in the text: "4002" is 0x4002, or 16386, and "00ff" is 255. The default port 16385 is 0x4001, so
// it is left out when written back, unlike 4002.
TFields Udp(const char* address, const char* host, int32_t port = 16385, uint32_t reply = 0,
            const char* id = "", TVexLinkKind kind = lkUDP) {
    return {kind, "COM", port, 0, address, host, reply, id, "", ""};
}
// The default arguments are what a bare "NIL:" yields; a text that gives only the first field
// keeps the other two.
TFields Nil(const char* id = "QM309203", const char* ident = "SIMULATE", const char* vendor = "ZEPHALON") {
    return {lkNIL, "/dev/null", -1, 0, "", "", 0, id, ident, vendor};
}

// One text with everything expected of it. For a refused text the fields are left empty and both
// written forms must be "".
struct TParseCase {
    std::string Text;
    bool Valid;
    TFields Fields; // checked when valid
    // Full reads back as the same link, while Short leaves out the method and the identifier.
    // "UDP:host:::QM309203" is written in full as it stands and in short as "host".
    std::string Full, Short;
};

// Rows are grouped by method. A serial device is split into name and number where the parser knows
// the pattern: "/dev/ttyUSB0" becomes "/dev/ttyUSB" and 0, while "/dev/ttyACM0" stays whole with
// number -1. The default rate, 1250000 for USB and 115200 for TTY, is omitted from the written
// text unless an identifier starting with a digit follows. Otherwise "TTY:COM1:1234" would take
// 1234 for the rate.
std::vector<TParseCase> ParseCases() {
    // Read from the table itself, so the expected rows follow a change of a demo server's address
    // or host name. The names match in upper case only: "TALAVER" finds the entry, "talaver" is an
    // ordinary host.
    const auto& talaver = VexDemoServers[bdTalaver];
    const auto& ordal = VexDemoServers[bdServer];
    return {
        // Serial devices.
        {"USB:/dev/ttyUSB0", true, Serial(lkUSB, "/dev/ttyUSB", 0, 1250000), "USB:/dev/ttyUSB0",
         "/dev/ttyUSB0"},
        {"usb : /dev/ttyUSB1 : 115200", true, Serial(lkUSB, "/dev/ttyUSB", 1, 115200),
         "USB:/dev/ttyUSB1:115200", "/dev/ttyUSB1"},
        {"TTY:/dev/ttyS0", true, Serial(lkTTY, "/dev/ttyS", 0, 115200), "TTY:/dev/ttyS0", "/dev/ttyS0"},
        {"TTY:COM4", true, Serial(lkTTY, "COM", 4, 115200), "TTY:COM4", "COM4"},
        {"tty:com12:9600", true, Serial(lkTTY, "com", 12, 9600), "TTY:com12:9600", "com12"},
        {"USB:/dev/ttyACM0", true, Serial(lkUSB, "/dev/ttyACM0", -1, 1250000), "USB:/dev/ttyACM0",
         "/dev/ttyACM0"},
        {"USB:/dev/serial/by-id/usb-FTDI-port0 : 9600", true,
         Serial(lkUSB, "/dev/serial/by-id/usb-FTDI-port0", -1, 9600),
         "USB:/dev/serial/by-id/usb-FTDI-port0:9600", "/dev/serial/by-id/usb-FTDI-port0"},
        {"USB:/dev/ttyUSB", false, {}, "", ""},
        {"USB:/dev/ttyUSBx", false, {}, "", ""},
        {"USB:", true, Serial(lkUSB, "COM", 0, 1250000), "USB:COM0", "COM0"},
        {"USB:COM", true, Serial(lkUSB, "COM", -1, 1250000), "USB:COM", "COM"},
        {"TTY:COM0007", true, Serial(lkTTY, "COM", 7, 115200), "TTY:COM7", "COM7"},
        // Trailing identifier words; one that starts with a digit keeps the rate in front of it.
        {"USB:/dev/ttyUSB0:QM309203", true, Serial(lkUSB, "/dev/ttyUSB", 0, 1250000, "QM309203"),
         "USB:/dev/ttyUSB0:QM309203", "/dev/ttyUSB0"},
        {"USB:/dev/ttyUSB2 : 115200 : QM.*", true, Serial(lkUSB, "/dev/ttyUSB", 2, 115200, "QM"),
         "USB:/dev/ttyUSB2:115200:QM", "/dev/ttyUSB2"},
        {"TTY:COM1:115200:1234", true, Serial(lkTTY, "COM", 1, 115200, "1234"), "TTY:COM1:115200:1234",
         "COM1"},
        // Comments.
        {"# USB:/dev/ttyUSB0", false, {}, "", ""},
        {"USB:/dev/ttyUSB0 # spare adapter: TTY:COM1", true, Serial(lkUSB, "/dev/ttyUSB", 0, 1250000),
         "USB:/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"USB:/dev/ttyACM0 # bench", true, Serial(lkUSB, "/dev/ttyACM0", -1, 1250000), "USB:/dev/ttyACM0",
         "/dev/ttyACM0"},
        // Numbers that do not fit the fields.
        {"TTY:COM2147483647", true, Serial(lkTTY, "COM", 2147483647, 115200), "TTY:COM2147483647",
         "COM2147483647"},
        {"TTY:COM2147483648", false, {}, "", ""},
        {"TTY:COM99999999999999999999999", false, {}, "", ""},
        {"USB:COM1:4294967295", true, Serial(lkUSB, "COM", 1, 4294967295u), "USB:COM1:4294967295", "COM1"},
        {"USB:COM1:4294967296", false, {}, "", ""},
        {"USB:/dev/ttyS18446744073709551617", false, {}, "", ""},
        {"TTY:COM" + std::string(40, '0') + "5", true, Serial(lkTTY, "COM", 5, 115200), "TTY:COM5", "COM5"},
        // UDP.
        {"UDP:MULTICAST", true, Udp("230.10.10.10", "MULTICAST", 16385, 0, "", lkMCAST), "UDP:MULTICAST",
         "MULTICAST"},
        {"UDP:MULTICAST:4002", true, Udp("230.10.10.10", "MULTICAST", 16386, 0, "", lkMCAST),
         "UDP:MULTICAST:4002", "MULTICAST:4002"},
        {"UDP:multicast", true, Udp("", "multicast"), "UDP:multicast", "multicast"},
        {"UDP:lab.example.org:4002", true, Udp("", "lab.example.org", 16386), "UDP:lab.example.org:4002",
         "lab.example.org:4002"},
        // Hyphens inside a host name's labels are part of it.
        {"UDP:lab-1.example-net.org:4002", true, Udp("", "lab-1.example-net.org", 16386),
         "UDP:lab-1.example-net.org:4002", "lab-1.example-net.org:4002"},
        {"UDP:bench--2:4002", true, Udp("", "bench--2", 16386), "UDP:bench--2:4002", "bench--2:4002"},
        {"UDP:-lab:4002", true, Udp("", ""), "UDP:", ""},
        {"UDP:192.0.2.7:4001", true, Udp("192.0.2.7", ""), "UDP:192.0.2.7", "192.0.2.7"},
        {"udp: 192.0.2.7 : 00ff : 12ab : QM30920.", true, Udp("192.0.2.7", "", 0xff, 0x12ab, "QM30920."),
         "UDP:192.0.2.7:00FF:12AB:QM30920.", "192.0.2.7:00FF:12AB"},
        {"UDP:host::ABCD", true, Udp("", "host", 16385, 0xabcd), "UDP:host::ABCD", "host::ABCD"},
        {"UDP:host:::QM309203", true, Udp("", "host", 16385, 0, "QM309203"), "UDP:host:::QM309203", "host"},
        {"UDP:host:4002::-", true, Udp("", "host", 16386, 0, "-"), "UDP:host:4002::-", "host:4002"},
        {"UDP:TALAVER", true, Udp(talaver.Address, talaver.HostName), "UDP:"s + talaver.HostName,
         talaver.HostName},
        {"UDP:ORDAL:1234", true, Udp(ordal.Address, ordal.HostName, 0x1234),
         "UDP:"s + ordal.HostName + ":1234", ordal.HostName + ":1234"s},
        {"UDP:talaver", true, Udp("", "talaver"), "UDP:talaver", "talaver"},
        {"UDP:", true, Udp("", ""), "UDP:", ""},
        // IPv6 addresses in brackets, written back in their shortest form.
        {"UDP:[::1]", true, Udp("::1", ""), "UDP:[::1]", "[::1]"},
        {"UDP:[2001:db8::2]:4001", true, Udp("2001:db8::2", ""), "UDP:[2001:db8::2]", "[2001:db8::2]"},
        {"udp : [2001:DB8:0:0::2] : 4002 : 0102 : QM3", true, Udp("2001:db8::2", "", 16386, 0x102, "QM3"),
         "UDP:[2001:db8::2]:4002:0102:QM3", "[2001:db8::2]:4002:0102"},
        {"UDP:[::1]::ABCD", true, Udp("::1", "", 16385, 0xabcd), "UDP:[::1]::ABCD", "[::1]::ABCD"},
        {"UDP:[::1]:::-", true, Udp("::1", "", 16385, 0, "-"), "UDP:[::1]:::-", "[::1]"},
        {"UDP:[::1] # bench", true, Udp("::1", ""), "UDP:[::1]", "[::1]"},
        {"UDP:[::ffff:192.0.2.7]:4002", true, Udp("192.0.2.7", "", 16386), "UDP:192.0.2.7:4002",
         "192.0.2.7:4002"},
        {"UDP:[::1", false, {}, "", ""},
        {"UDP:[]", false, {}, "", ""},
        {"UDP:[192.0.2.7]", false, {}, "", ""},
        {"UDP:[2001:db8::g]", false, {}, "", ""},
        {"UDP:[ ::1]", false, {}, "", ""},
        {"UDP:[::1]4002", false, {}, "", ""},
        {"UDP:[::1%no-such-interface]", false, {}, "", ""},
        {"UDP:[host.example.org]", false, {}, "", ""},
        // NIL.
        {"NIL:", true, Nil(), "NIL:QM309203:SIMULATE:ZEPHALON", "QM309203"},
        {"NIL:QM563200", true, Nil("QM563200"), "NIL:QM563200:SIMULATE:ZEPHALON", "QM563200"},
        {"nil: QN802401 : BENCH-01 : ACME_LAB", true, Nil("QN802401", "BENCH-01", "ACME_LAB"),
         "NIL:QN802401:BENCH-01:ACME_LAB", "QN802401"},
        {"NIL:QX563200:BENCH-01", true, Nil(), "NIL:QM309203:SIMULATE:ZEPHALON", "QM309203"},
        // A field that ends in a method keyword ends the text: the default fields after it are left out,
        // since a separator there would start a specification of that method.
        {"NIL:QM309203:ABCDEUDP", true, Nil("QM309203", "ABCDEUDP"), "NIL:QM309203:ABCDEUDP", "QM309203"},
        {"NIL:QM309203:SIMULTTY", true, Nil("QM309203", "SIMULTTY"), "NIL:QM309203:SIMULTTY", "QM309203"},
        {"nil:qm309203:bnch-usb", true, Nil("qm309203", "bnch-usb"), "NIL:qm309203:bnch-usb", "qm309203"},
        {"NIL:QMttyUSB", true, Nil("QMttyUSB"), "NIL:QMttyUSB", "QMttyUSB"},
        {"NIL:QM309203:ABCDEUDP:ACME_LAB", true, Udp("", "ACME_LAB"), "UDP:ACME_LAB", "ACME_LAB"},
        {"NIL:QM309203:SIMULTTY:ZEPHALON", true, Serial(lkTTY, "ZEPHALON", -1, 115200), "TTY:ZEPHALON",
         "ZEPHALON"},
        // The last keyword before a colon wins.
        {"UDP:nil:4001", true, Nil(), "NIL:QM309203:SIMULATE:ZEPHALON", "QM309203"},
        {"USB:USB:USB:", true, Serial(lkUSB, "COM", 0, 1250000), "USB:COM0", "COM0"},
        {"TTY:COM1 UDP:host", true, Udp("", "host"), "UDP:host", "host"},
        // No method at all.
        {"", false, {}, "", ""},
        {":", false, {}, "", ""},
        {"SER:/dev/ttyS0", false, {}, "", ""},
        // A specification is one line: a field behind a line break would not read back the same (found by
        // the link specification fuzz target).
        {"TtYTTY:/dev/:\nttyS1408q$2u10-\r\r\r", false, {}, "", ""},
        {"USB:/dev/ttyUSB0\n", false, {}, "", ""},
        {"NIL:QM309203\rUDP:host", false, {}, "", ""},
        {"USB/dev/ttyUSB0", false, {}, "", ""},
        // Counted text: bytes before a NUL do not hide the rest.
        {"\0TTY:COM3"s, true, Serial(lkTTY, "COM", 3, 115200), "TTY:COM3", "COM3"},
    };
}

// What the full text of a parse should read back as: a host given by name is resolved later, so the
// address the demo table supplied is not part of the text.
TFields Reread(TFields f) {
    // Multicast is exempt because its keyword supplies the fixed group address again on every
    // parse. A UDP text given by address has no host name and keeps its address too.
    if (f.LinkKind == lkUDP && !f.HostName.empty()) f.Address.clear();
    return f;
}

// Takes each row through three stages: parse and compare the written forms, compare the fields,
// then parse the full text and compare once more.
TEST(LinkSpec, ParseWriteBackAndReread) {
    for (const auto& c : ParseCases()) {
        SCOPED_TRACE("text '" + c.Text + "'");
        const TVexLinkSpec spec(c.Text);
        EXPECT_EQ(spec.Valid, c.Valid);
        // Checked before the refused rows are skipped, since a refused text must write nothing.
        EXPECT_EQ(spec.FullText(), c.Full);
        EXPECT_EQ(spec.ShortText(), c.Short);
        // A refused row has no fields to compare. If the parser and the row disagree, that is
        // already reported above, and going on would only add follow-up failures.
        if (!c.Valid || !spec.Valid) continue;
        EXPECT_EQ(Of(spec), c.Fields);
        EXPECT_EQ(spec.IsUSB(), c.Fields.LinkKind == lkUSB);

        const TVexLinkSpec again(spec.FullText());
        EXPECT_TRUE(again.Valid);
        // The address a demo name supplied is missing from the text, so the expected fields pass
        // through Reread first.
        EXPECT_EQ(Of(again), Reread(c.Fields));
        // Writing must settle after one round: "TTY:COM0007" gives "TTY:COM7", and that gives
        // itself.
        EXPECT_EQ(again.FullText(), c.Full);
    }
}

TEST(LinkSpec, MethodOfEveryKind) {
    // Multicast is a kind of its own but runs over the UDP method, so five kinds map to four
    // methods.
    const std::pair<TVexLinkKind, TVexLinkMethod> rows[] = {
        {lkTTY, lpTTY}, {lkUSB, lpUSB}, {lkUDP, lpUDP}, {lkMCAST, lpUDP}, {lkNIL, lpNIL}};
    TVexLinkSpec spec;
    EXPECT_FALSE(spec.Valid);
    EXPECT_EQ(spec.FullText(), "");
    for (const auto& [kind, method] : rows) {
        // Only the kind is set and nothing is parsed, which shows that the method follows from the
        // kind even while Valid is false.
        spec.LinkKind = kind;
        EXPECT_EQ(spec.Method(), method) << int(kind);
    }
}

// One object parses many candidates: nothing of an earlier parse may leak into a later one.
TEST(LinkSpec, ReparseLeavesNoStaleFields) {
    // The order of the rows is the test. A bare "UDP:other" follows a text with port, reply id and
    // identifier, all of which must be gone, and the refused "USB:/dev/ttyUSB" follows an accepted
    // text and must write nothing.
    const std::pair<std::string, std::string> sequence[] = {
        {"UDP:host:4002:1234:QM309203", "UDP:host:4002:1234:QM309203"},
        {"UDP:other", "UDP:other"},
        {"NIL:QM563200:BENCH-01", "NIL:QM563200:BENCH-01:ZEPHALON"},
        {"USB:/dev/ttyUSB0:QM309203", "USB:/dev/ttyUSB0:QM309203"},
        {"TTY:COM4", "TTY:COM4"},
        {"USB:/dev/ttyUSB", ""},
        {"UDP:TALAVER", "UDP:"s + VexDemoServers[bdTalaver].HostName},
        {"UDP:192.0.2.1", "UDP:192.0.2.1"},
        {"NIL:", "NIL:QM309203:SIMULATE:ZEPHALON"},
    };
    TVexLinkSpec spec;
    for (const auto& [text, full] : sequence) {
        // Parses into the same object each time, whereas the constructor calls elsewhere start
        // from a fresh one.
        spec.Parse(text);
        EXPECT_EQ(spec.FullText(), full) << text;
        // A fresh object is the reference for every field that matters to the parsed method.
        const TVexLinkSpec fresh(text);
        // These fields are compared for refused texts as well, so a refusal must also clear what
        // the previous text left in them.
        EXPECT_EQ(spec.Valid, fresh.Valid) << text;
        EXPECT_EQ(spec.Identifier, fresh.Identifier) << text;
        EXPECT_EQ(spec.Ident, fresh.Ident) << text;
        EXPECT_EQ(spec.Vendor, fresh.Vendor) << text;
        EXPECT_EQ(spec.Rate, fresh.Rate) << text;
        // Address, host and reply id are compared for UDP only, so a stale value under another
        // method goes unnoticed here. For serial links the number is covered through the full
        // text.
        if (fresh.Valid && fresh.Method() == lpUDP) {
            EXPECT_EQ(spec.Address, fresh.Address) << text;
            EXPECT_EQ(spec.HostName, fresh.HostName) << text;
            EXPECT_EQ(spec.ReplyId, fresh.ReplyId) << text;
            EXPECT_EQ(spec.Number, fresh.Number) << text;
        }
    }
}

TEST(LinkSpec, ResolvedAddressDoesNotReplaceHostName) {
    TVexLinkSpec spec("UDP:lab.example.org:4002");
    // Stands for a later name lookup. The full text must keep the name, so that a stored
    // specification is resolved anew when it is read again.
    spec.SetAddress("192.0.2.55");
    EXPECT_EQ(spec.Address, "192.0.2.55");
    EXPECT_EQ(spec.FullText(), "UDP:lab.example.org:4002");
}

TEST(LinkSpec, DemoServersAreNeverRealHosts) {
    for (const auto& demo : VexDemoServers) {
        const std::string address = demo.Address, host = demo.HostName;
        // These three networks are set aside for documentation, as are the example domains below,
        // so a demo entry cannot point at somebody's machine.
        EXPECT_TRUE(address.rfind("192.0.2.", 0) == 0 || address.rfind("198.51.100.", 0) == 0 ||
                    address.rfind("203.0.113.", 0) == 0)
            << address;
        EXPECT_TRUE(host.ends_with(".example.net") || host.ends_with(".example.org") ||
                    host.ends_with(".example.com"))
            << host;
    }
    // The parse table looks entries up by these indices and spells the names out in its texts, so
    // index and name have to stay paired.
    EXPECT_STREQ(VexDemoServers[bdTalaver].Name, "TALAVER");
    EXPECT_STREQ(VexDemoServers[bdServer].Name, "ORDAL");
}

// Whatever the text, a parse ends soon, and what it accepts writes back a text that reads back the same.
// Returns whether the text was accepted.
bool CheckSound(const std::string& text) {
    // Holds no expected fields: the parse result itself is the reference for the second parse,
    // which makes the check usable on generated text.
    const TVexLinkSpec spec(text);
    if (!spec.Valid) {
        // A refused text must not write anything that could be taken for a link.
        EXPECT_EQ(spec.FullText(), "");
        EXPECT_EQ(spec.ShortText(), "");
        return false;
    }
    const std::string full = spec.FullText();
    // An empty text would be refused on rereading, so an accepted parse has to write at least its
    // method.
    EXPECT_FALSE(full.empty()) << "from '" << text << "'";
    const TVexLinkSpec again(full);
    EXPECT_TRUE(again.Valid) << "'" << full << "' from '" << text << "'";
    EXPECT_EQ(Of(again), Reread(Of(spec))) << "from '" << text << "'";
    // Equal fields alone would not show a written form that changes from one round to the next.
    EXPECT_EQ(again.FullText(), full) << "from '" << text << "'";
    return true;
}

TEST(LinkSpec, RandomTextIsSafe) {
    // Pieces that steer random texts into every branch, mixed with arbitrary bytes.
    const std::string keywords[] = {"USB:", "TTY:", "UDP:", "NIL:", "usb :", "nil: "};
    // The colon is listed twice to double its share, since it separates the fields and ends a
    // method keyword. Brackets, line breaks and '#' are there to reach the IPv6, refusal and
    // comment branches.
    const std::string pieces[] = {"USB",       "TTY",  "UDP",      "NIL",      ":",         ":",       " ",
                                  "#",         "COM",  "/dev/",    "ttyUSB",   "ttyS",      "0",       "42",
                                  "4002",      "ffff", "QM309203", "SIMULATE", "MULTICAST", "TALAVER", ".",
                                  "192.0.2.1", "-",    "_",        "\t",       "\n",        "\r",
                                  "[",         "]",    "::1",      "2001:db8::2"};
    // The fixed seed repeats the same texts on every run. The remainders below, unlike the
    // standard distributions, give the same choice with every library, so the count of accepted
    // texts changes only with the parser or the pieces.
    std::mt19937 random(20240611);
    int valid = 0;
    for (int i = 0; i < 3000; ++i) {
        // Three texts in four start with a method keyword; the rest depend on the pieces to form
        // one.
        std::string text = random() % 4 ? keywords[random() % std::size(keywords)] : "";
        // Zero to nine parts, so a bare keyword and an empty text both occur.
        const int parts = static_cast<int>(random() % 10);
        for (int p = 0; p < parts; ++p) {
            // One part in four is an arbitrary byte, NUL and bytes above 127 included.
            if (random() % 4 == 0)
                text += static_cast<char>(random() % 256);
            else
                text += pieces[random() % std::size(pieces)];
        }
        // The result counts as 0 or 1, which adds up the accepted texts.
        valid += CheckSound(text);
        // Stops at the first broken text; the same fault would otherwise be reported up to
        // thousands of times.
        if (HasFailure()) return;
    }
    // The generator must reach the parser's branches, not only its rejections.
    EXPECT_GT(valid, 1000);
}

// Guards against crashes, deep recursion and running times that grow much faster than the length.
// Most inputs are about a mebibyte, each stretching one part: device name, host labels, digits,
// separators, comment marks or NUL bytes.
TEST(LinkSpec, HugeAndBinaryTextIsSafe) {
    const std::string mib(1 << 20, 'x');
    std::string binary(4096, '\0');
    // 7 shares no factor with 256, so the low bytes step through all 256 values before repeating;
    // the 4096 bytes hold sixteen such rounds.
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7);
    const std::string texts[] = {
        "USB:" + mib,
        mib + "TTY:COM7",
        "UDP:" + std::string(1 << 19, 'a') + "." + std::string(1 << 19, 'b'),
        "UDP:" +
            [] {
                std::string s;
                // Yields 400,000 bytes of one-letter labels, the shape on which a matcher that
                // retries every split would take far too long.
                for (int i = 0; i < 200000; ++i)
                    s += "a.";
                return s;
            }(),
        "UDP:host:" + std::string(1 << 20, 'F'),
        "NIL:" + std::string(1 << 20, ':'),
        "TTY:COM" + std::string(1 << 20, '9'),
        "TTY:COM1:" + std::string(1 << 20, '9'),
        std::string(1 << 20, ':'),
        std::string(1 << 20, '#') + "USB:",
        std::string(1 << 20, '\0'),
        binary,
        binary + "NIL:" + binary,
    };
    // One limit covers all the texts together. It is wide enough for a slow machine, yet input
    // handled in quadratic time or worse is likely to exceed it.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& text : texts) {
        // Only the first sixteen bytes go into the trace, or a failure would print a mebibyte.
        SCOPED_TRACE(text.substr(0, 16));
        // The result is dropped because either answer is acceptable here; only the round trip of
        // an accepted text matters.
        CheckSound(text);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A long line still parses where its keyword sits near the end.
    TVexLinkSpec spec(mib + "TTY:COM7");
    EXPECT_TRUE(spec.Valid);
    // Everything before the last keyword is discarded, so none of the long prefix may appear in
    // the written text.
    EXPECT_EQ(spec.FullText(), "TTY:COM7");
}

} // namespace
