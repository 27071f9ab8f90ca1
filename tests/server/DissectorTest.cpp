// The Wireshark dissector, run by tshark on a capture that the test writes itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/server/PrivateTshark.h"
#include "tests/server/ServerHarness.h"

namespace {
using vextest::TTempConfig;

// A classic pcap file of raw IPv4 packets (link type 101), one UDP datagram each.
class TCapture {
public:
    // The 24-byte global header must come before every record, so it is written here: magic,
    // version 2.4, two zero fields (time zone and accuracy), the longest packet kept, the link
    // type. With raw IPv4 a record starts directly at the IP header, so no Ethernet header has to
    // be made up.
    TCapture() {
        Put32(0xA1B2C3D4);
        Put16(2);
        Put16(4);
        Put32(0);
        Put32(0);
        Put32(65535);
        Put32(101);
    }
    void Add(uint16_t sourcePort, uint16_t destinationPort, const std::string& payload) {
        // The IPv4 total length counts the 20-byte IP header, the 8-byte UDP header and the
        // payload: a 2-byte payload gives 30, stored high byte first.
        const uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
        std::string ip(20, '\0');
        // Version 4 in the high half, and a header of five 32-bit words in the low half: 20 bytes,
        // without options.
        ip[0] = 0x45;
        ip[2] = static_cast<char>(total >> 8);
        ip[3] = static_cast<char>(total & 0xFF);
        ip[8] = 64;
        ip[9] = 17; // UDP
        const unsigned char addresses[] = {127, 0, 0, 1, 127, 0, 0, 1};
        for (int i = 0; i < 8; ++i)
            ip[12 + i] = static_cast<char>(addresses[i]);
        // The header checksum is the complement of the one's complement sum of its ten 16-bit
        // words. Bytes 10 and 11 must still be zero while summing. For a 2-byte payload the words
        // add up to 0x18331, the carry folds back in to give 0x8332, and the complement 0x7CCD is
        // stored as 0x7C, 0xCD.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<char>((~sum >> 8) & 0xFF);
        ip[11] = static_cast<char>(~sum & 0xFF);
        const uint16_t udpLength = static_cast<uint16_t>(8 + payload.size());
        std::string udp;
        // The zero in the checksum field means over IPv4 that the sender computed none, so the
        // payload needs no sum.
        for (uint16_t value : {sourcePort, destinationPort, udpLength, uint16_t{0}}) {
            udp += static_cast<char>(value >> 8);
            udp += static_cast<char>(value & 0xFF);
        }
        const std::string packet = ip + udp + payload;
        Put32(static_cast<uint32_t>(1767225600 + FCount)); // one packet a second from 2026-01-01
        Put32(0);
        // Captured length and original length are equal, as no packet is cut.
        Put32(static_cast<uint32_t>(packet.size()));
        Put32(static_cast<uint32_t>(packet.size()));
        FBytes += packet;
        ++FCount;
    }
    void Write(const std::string& path) const { std::ofstream(path, std::ios::binary) << FBytes; }

private:
    void Put16(uint16_t v) { FBytes.append(reinterpret_cast<const char*>(&v), 2); } // host order, as
    void Put32(uint32_t v) { FBytes.append(reinterpret_cast<const char*>(&v), 4); } // the magic says
    // The file's whole content in order: the global header, then each packet behind its own
    // 16-byte record header.
    std::string FBytes;
    uint32_t FCount = 0;
};

struct TRun {
    // Stays -1 when the command could not be started, and is -1 too when it did not exit by
    // itself, so neither can pass for exit status 0.
    int Status = -1;
    std::string Out, Err;
};

TRun RunCommand(const std::string& command, const std::string& errPath) {
    TRun run;
    // The shell runs the command, so quotes in it take effect. popen gives one pipe only, hence
    // the error output goes to a file.
    FILE* pipe = ::popen((command + " 2>" + errPath).c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.Out.append(buffer, n);
    // Waits for the command to end, so its error file is complete before it is read below.
    const int status = ::pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errPath);
    std::stringstream text;
    text << err.rdbuf();
    run.Err = text.str();
    return run;
}

std::string Repeat(const std::string& part, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += part;
    return all;
}

// A final newline adds no extra line, while an empty line in between is kept, so lines can be
// counted against datagrams.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each datagram of cases as tshark decodes it with the dissector (decodeAs: a port it takes besides its
// own): the fields asked for, one line a datagram, in order.
struct TDissectCase {
    uint16_t From, To;
    std::string Payload;
    std::string Fields;
};
void ExpectDissected(const std::vector<TDissectCase>& cases, const std::string& decodeAs,
                     const std::string& fields) {
    TTempConfig dir;
    TCapture capture;
    for (const auto& c : cases)
        capture.Add(c.From, c.To, c.Payload);
    const std::string pcap = (dir.Root / "capture.pcap").string();
    capture.Write(pcap);
    // The quotes keep the shell from taking the separator for a pipe.
    const std::string command = PrivateTshark(dir) + " -n -r " + pcap +
                                " -X lua_script:" VEX_SOURCE_DIR "/wireshark/vexmon.lua -d " + decodeAs +
                                " -T fields -E separator='|' " + fields;
    const TRun run = RunCommand(command, (dir.Root / "stderr").string());
    ASSERT_EQ(run.Status, 0) << run.Err;
    // A complaint about the script fails the test even when tshark exits with 0.
    EXPECT_EQ(run.Err.find("Lua"), std::string::npos) << run.Err;
    const auto lines = Lines(run.Out);
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), cases.size()) << run.Out;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i], cases[i].Fields);
    }
}

// A reply here is two id bytes, the tag, the sequence number and then data: 15 bytes leave 11 of
// data. Payloads with zero bytes pass their length, as a plain literal would end at the first
// zero.
TEST(Dissector, FieldsAndInfoOfRequestsAndReplies) {
    // Fields: tag|command|id|seq|data|reply|info, as tshark prints them.
    const std::vector<TDissectCase> cases = {
        {40000, 16385, "\x05?", "0x05|3f||||0|Request tag 0x05 \"?\""},
        {16385, 40000, std::string("\0\0\x05\x07?\rQM309203\r", 15),
         "0x05||0x0000|7|3f0d514d3330393230330d|1|Reply tag 0x05 seq 7, 11 bytes"},
        {16385, 40000, std::string("\0\0\x21\xff", 4) + "Z",
         "0x21||0x0000|255|5a|1|Reply tag 0x21 seq 255, 1 byte"},
        // The port decides: a request may start with 0, 0 like a reply.
        {40000, 16385,
         std::string("\0\0\x05\x07"
                     "A",
                     5),
         "0x00|00050741||||0|Request tag 0x00 \"\\x00\\x05\\x07A\""},
        {40000, 16385, "!\r\"x", "0x21|0d2278||||0|Request tag 0x21 \"\\r\\\"x\""},
        {40000, 16385, "\x05", "0x05|||||0|Request tag 0x05, no command (ignored)"},
        // A long command is cut in the info column only.
        {40000, 16385, "\x01" + std::string(30, '0'),
         "0x01|" + Repeat("30", 30) + "||||0|Request tag 0x01 \"" + std::string(24, '0') + "\"..."},
        // The Decode As port is the server's port there.
        {40000, 17000, "\x06?", "0x06|3f||||0|Request tag 0x06 \"?\""},
        {17000, 40000, std::string("\0\0\x06\0?", 5), "0x06||0x0000|0|3f|1|Reply tag 0x06 seq 0, 1 byte"},
        // Server to server on one port: the shape decides.
        {16385, 16385,
         std::string("\0\0\x09\x01"
                     "ab",
                     6),
         "0x09||0x0000|1|6162|1|Reply tag 0x09 seq 1, 2 bytes"},
        {16385, 16385, "\x09?", "0x09|3f||||0|Request tag 0x09 \"?\""},
    };
    // The order of the -e options is the order of the columns in the expected strings.
    ExpectDissected(
        cases, "udp.port==17000,vexmon",
        "-e vexmon.tag -e vexmon.command -e vexmon.id -e vexmon.seq -e vexmon.data -e vexmon.reply"
        " -e _ws.col.Info");
}

TEST(Dissector, TheObservePortsMessagesAndCopies) {
    // Fields: message|cookie|window|state|copy|tag|seq|info.
    const std::string cookie = "\x01\x02\x03\x04\x05\x06\x07\x08";
    // The cookie fills 8 bytes, and the window after it is 4 bytes, high byte first: 0x1e is 30
    // seconds. The last case has no VXO word in front but the reply layout, and must come out as a
    // copy.
    const std::vector<TDissectCase> cases = {
        {40000, 17001, "VXOS" + std::string(12, '\0'), "Subscribe|||||||Subscribe"},
        {40000, 17001, "VXOS", "Subscribe|||||||Subscribe, too short (ignored)"},
        {17001, 40000, "VXOC" + cookie + std::string("\0\0\0\x1e", 4),
         "Cookie|0102030405060708|30|||||Cookie, keep-alive within 30 s"},
        {40000, 17001, "VXOK" + cookie, "Keep-alive|0102030405060708||||||Keep-alive"},
        {17001, 40000, std::string("VXOA\0", 5), "State|||0||||State: observing"},
        {17001, 40000, "VXOA\x01", "State|||1||||State: full, no room for another observer"},
        {40000, 17001, "VXOL" + cookie, "Leave|0102030405060708||||||Leave"},
        {17001, 40000, std::string("\0\0\x05\x07?\r", 6),
         "||||1|0x05|7|Copy of reply tag 0x05 seq 7, 2 bytes"},
    };
    // The tag and sequence number of a copy are asked for under the vexmon names, so both
    // protocols' fields are printed here.
    ExpectDissected(cases, "udp.port==17001,vexobs",
                    "-e vexobs.message -e vexobs.cookie -e vexobs.window -e vexobs.state -e vexobs.copy"
                    " -e vexmon.tag -e vexmon.seq -e _ws.col.Info");
}
} // namespace
