// The pcapng blocks of a trace and the trace writer: block layout, the synthesised IPv4/UDP headers, and a
// writer that never holds up the recording side (a stalled pipe, a full device, a file size limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <random>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/VexConsole.h"
#include "driver/VexPcapng.h"
#include "driver/VexTrace.h"
#include "tests/driver/PcapngRead.h"
#include "tests/VexTempConfig.h"

namespace {
using namespace vextest;
namespace P = VexPcapng;

// Console lines while it lives.
class TConsoleCapture {
public:
    // The sink keeps a pointer to this object, so a test declares the capture before its trace:
    // locals go in reverse order, and the trace can still report while it is being destroyed.
    TConsoleCapture() {
        VexSetConsoleSink([this](std::string_view line) {
            std::lock_guard guard(FLock);
            FLines.emplace_back(line);
        });
    }
    ~TConsoleCapture() { VexSetConsoleSink({}); }
    // Returns a copy made under the lock, so a test can search the lines while further ones may
    // still arrive.
    std::vector<std::string> Lines() {
        std::lock_guard guard(FLock);
        return FLines;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FLines;
};

TEST(Pcapng, SectionInterfaceAndStatisticsBlocks) {
    std::string out;
    P::AppendSectionHeader(out, "vexmon-server 1.1");
    P::AppendInterface(out, P::LinkTypeIPv4, "vexmon-udp", "datagrams");
    P::AppendInterface(out, P::LinkTypeUser0, "dev", "");
    // The two halves of each time differ (1 and 2, 3 and 4), so swapped words or a start taken for
    // the end would show in the checks below.
    P::AppendStatistics(out, 1, 0x0000000100000002, 0x0000000300000004, 7, 9);
    const TPcapngFile file = ReadBlocks(out);
    EXPECT_EQ(file.Rest, 0u);
    ASSERT_EQ(file.Blocks.size(), 4u);

    const TPcapngBlock& shb = file.Blocks[0];
    EXPECT_EQ(shb.Type, 0x0A0D0D0Au);
    // The magic is read in the host's byte order: a reader learns from it how to read the rest of
    // the section.
    EXPECT_EQ(Get<uint32_t>(shb.Body, 0), 0x1A2B3C4Du);
    EXPECT_EQ(Get<uint16_t>(shb.Body, 4), 1); // version 1.0
    EXPECT_EQ(Get<uint16_t>(shb.Body, 6), 0);
    // A section length of -1 means "not given", so the writer need not go back and fill it in,
    // which a pipe would not allow.
    EXPECT_EQ(Get<int64_t>(shb.Body, 8), -1);
    // Options start after the fixed fields: 4 bytes of magic, 2 + 2 of version and 8 of section
    // length make 16.
    const auto shbOptions = ReadOptions(shb.Body, 16);
    ASSERT_EQ(shbOptions.size(), 1u);
    EXPECT_EQ(shbOptions[0].Code, 4);
    EXPECT_EQ(shbOptions[0].Value, "vexmon-server 1.1");

    struct TIdb {
        uint16_t LinkType;
        std::vector<std::pair<uint16_t, std::string>> Options;
    };
    // Option 9 is the time stamp resolution: the value 9 stands for units of 10^-9 seconds. A
    // reader would take the stamps for microseconds without it.
    const TIdb idbs[] = {
        {228, {{2, "vexmon-udp"}, {3, "datagrams"}, {9, "\x09"}}},
        {147, {{2, "dev"}, {9, "\x09"}}}, // no description option when it is empty
    };
    for (size_t i = 0; i < std::size(idbs); ++i) {
        SCOPED_TRACE(i);
        const TPcapngBlock& idb = file.Blocks[1 + i];
        EXPECT_EQ(idb.Type, 1u);
        EXPECT_EQ(Get<uint16_t>(idb.Body, 0), idbs[i].LinkType);
        EXPECT_EQ(Get<uint32_t>(idb.Body, 4), 0u); // no snapshot length
        const auto options = ReadOptions(idb.Body, 8);
        ASSERT_EQ(options.size(), idbs[i].Options.size());
        for (size_t k = 0; k < options.size(); ++k) {
            EXPECT_EQ(options[k].Code, idbs[i].Options[k].first);
            EXPECT_EQ(options[k].Value, idbs[i].Options[k].second);
        }
    }

    const TPcapngBlock& isb = file.Blocks[3];
    EXPECT_EQ(isb.Type, 5u);
    EXPECT_EQ(Get<uint32_t>(isb.Body, 0), 1u);
    EXPECT_EQ(Get<uint32_t>(isb.Body, 4), 3u); // the end time, high word first
    EXPECT_EQ(Get<uint32_t>(isb.Body, 8), 4u);
    const auto options = ReadOptions(isb.Body, 12);
    ASSERT_EQ(options.size(), 4u);
    // Start time, end time, records received and records dropped, in this order; the checks below
    // pick the options by position.
    const uint16_t codes[] = {2, 3, 4, 5};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(options[k].Code, codes[k]);
    EXPECT_EQ(Get<uint32_t>(options[0].Value, 0), 1u);
    EXPECT_EQ(Get<uint32_t>(options[0].Value, 4), 2u);
    EXPECT_EQ(Get<uint64_t>(options[2].Value, 0), 7u);
    EXPECT_EQ(Get<uint64_t>(options[3].Value, 0), 9u);
}

TEST(Pcapng, PacketBlocksPadTheirDataAndCarryFlagsAndComments) {
    struct TCase {
        std::vector<std::string> Parts;
        uint32_t Flags;
        std::string Comment;
    };
    // Block data is padded to a multiple of four: "1234" needs nothing, while "12" and "345" make
    // five bytes that are padded by three as one run, not part by part. The 65536 bytes do not fit
    // a 16-bit length.
    const TCase cases[] = {
        {{}, 0, ""},
        {{"?"}, P::Outbound, ""},
        {{"\0\0\x01\x00"
          "abc",
          "d"},
         P::Inbound, "2 lost"},
        {{"1234"}, 0, "x"},
        {{"12", "345"}, P::Inbound, ""},
        {{std::string(65536, 'z')}, P::Inbound, ""},
    };
    std::string out;
    for (const auto& c : cases) {
        std::vector<std::string_view> views(c.Parts.begin(), c.Parts.end());
        // The parts go in as a braced list, whose length is fixed in the source, so each count
        // needs its own call. Two parts go to interface 0 and fewer to interface 1, which the
        // check of p.Interface relies on.
        switch (views.size()) {
        case 0: P::AppendPacket(out, 1, 0x123456789ABCDEF0, c.Flags, {}, c.Comment); break;
        case 1: P::AppendPacket(out, 1, 0x123456789ABCDEF0, c.Flags, {views[0]}, c.Comment); break;
        default: P::AppendPacket(out, 0, 0x123456789ABCDEF0, c.Flags, {views[0], views[1]}, c.Comment); break;
        }
    }
    const TPcapngFile file = ReadBlocks(out);
    EXPECT_EQ(file.Rest, 0u);
    ASSERT_EQ(file.Blocks.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const TCase& c = cases[i];
        const TPcapngPacket p = ReadPacket(file.Blocks[i]);
        std::string data;
        for (const auto& part : c.Parts)
            data += part;
        EXPECT_EQ(p.Data, data);
        EXPECT_EQ(p.Interface, c.Parts.size() > 1 ? 0u : 1u);
        EXPECT_EQ(p.TimeNs, 0x123456789ABCDEF0u);
        EXPECT_EQ(p.Flags(), c.Flags);
        EXPECT_EQ(p.Comment(), c.Comment);
        // An option is written just when it says something: flags of 0 and an empty comment take
        // no room. The 12 bytes added to the body below are the block type and the length that
        // stands at both ends.
        EXPECT_EQ(p.Options.size(), (c.Flags ? 1u : 0u) + (c.Comment.empty() ? 0u : 1u));
        // What the trace places by: the size it is told is the size it gets.
        EXPECT_EQ(file.Blocks[i].Body.size() + 12, P::PacketBlockBytes(data.size(), c.Flags, c.Comment));
    }
}

// The UDP checksum that IPv6 requires, over the pseudo-header and a payload given in parts of any
// length (odd ones included): the sum of every 16-bit word, checksum included, is 0xFFFF.
TEST(Pcapng, IPv6UdpHeadersCheckAndCarryTheEnds) {
    const P::TIPv6Address from = TVexAddress::Parse("2001:db8::2")->V6Bytes();
    // An IPv4 address in mapped form keeps its 16 bytes: ten zeros, two of 0xff, then 127.0.0.1.
    // That is why byte 10 is 0xff and byte 15 is 1.
    const P::TIPv6Address to = TVexAddress::Parse("::ffff:127.0.0.1")->V6Bytes();
    EXPECT_EQ(to[10], 0xff);
    EXPECT_EQ(to[15], 1);
    // Longer than one datagram can be: the header has to describe the first MaxUdpPayload bytes,
    // and its checksum has to cover just those.
    const std::string big(P::MaxUdpPayload + 100, '\x5a');
    // Parts of odd length shift the 16-bit words across the joins: in "ab", "c", "", "def" the
    // words are ab, cd and ef, so a sum that pads each part on its own comes out wrong. The 3 + 4
    // byte case has an odd total as well.
    const std::vector<std::vector<std::string_view>> payloads = {
        {}, {"?"}, {std::string_view("\0\0\x05", 3), "?\rQM"}, {"ab", "c", "", "def"}, {big}};
    for (const auto& parts : payloads) {
        size_t size = 0;
        for (std::string_view part : parts) size += part.size();
        SCOPED_TRACE(size);
        const size_t kept = std::min(size, P::MaxUdpPayload);
        P::TIPv6UdpHeader h;
        switch (parts.size()) {
        case 0: h = P::IPv6UdpHeader(from, 40000, to, 16385, {}); break;
        case 1: h = P::IPv6UdpHeader(from, 40000, to, 16385, {parts[0]}); break;
        case 2: h = P::IPv6UdpHeader(from, 40000, to, 16385, {parts[0], parts[1]}); break;
        default: h = P::IPv6UdpHeader(from, 40000, to, 16385, {parts[0], parts[1], parts[2], parts[3]}); break;
        }
        const auto byte = [&h](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(h[i])); };
        const auto word = [&](size_t i) { return (byte(i) << 8) | byte(i + 1); };
        EXPECT_EQ(byte(0), 0x60u);
        // The IPv6 payload length leaves out the 40 bytes of the IPv6 header itself, so it equals
        // the UDP length at offset 44.
        EXPECT_EQ(word(4), 8 + kept);
        EXPECT_EQ(byte(6), 17u);
        EXPECT_EQ(std::memcmp(&h[8], from.data(), 16), 0);
        EXPECT_EQ(std::memcmp(&h[24], to.data(), 16), 0);
        EXPECT_EQ(word(40), 40000u);
        EXPECT_EQ(word(42), 16385u);
        EXPECT_EQ(word(44), 8 + kept);
        // A sum that works out to 0 has to go out as 0xFFFF, which counts the same in one's
        // complement.
        EXPECT_NE(word(46), 0u) << "IPv6 has no datagram without a checksum";
        std::string payload;
        for (std::string_view part : parts) payload += part;
        payload.resize(kept);
        // An odd payload is summed with a zero byte behind it. The byte belongs to the sum alone;
        // the lengths still say kept.
        if (payload.size() % 2) payload += '\0';
        uint64_t sum = 8 + kept + 17; // the pseudo-header's length and protocol
        // Bytes 8 to 39 are the two addresses, which belong to the pseudo-header, and 40 to 47 the
        // UDP header with its checksum. The UDP length therefore counts twice, once from the start
        // value and once from the header.
        for (size_t i = 8; i < 48; i += 2) sum += word(i);
        for (size_t i = 0; i < payload.size(); i += 2)
            sum += (static_cast<uint32_t>(static_cast<uint8_t>(payload[i])) << 8) | static_cast<uint8_t>(payload[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu) << "UDP checksum";
    }
}

TEST(Pcapng, IPv4UdpHeadersCheckAndCarryTheEnds) {
    // Addresses are passed in network order, so their bytes in memory can be compared directly
    // with those in the header.
    const uint32_t from = htonl(0xC0000205); // 192.0.2.5
    const uint32_t to = htonl(0x7F000001);
    for (size_t payload : {size_t{0}, size_t{2}, size_t{68}, P::MaxUdpPayload, P::MaxUdpPayload + 100}) {
        SCOPED_TRACE(payload);
        // Just the size of the payload goes in, not its bytes, so no UDP checksum over the data
        // can come out; the test checks the sum of the IP header.
        const P::TIPv4UdpHeader h = P::IPv4UdpHeader(from, 40000, to, 16385, payload);
        const auto byte = [&h](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(h[i])); };
        const auto word = [&](size_t i) { return (byte(i) << 8) | byte(i + 1); };
        const size_t kept = std::min(payload, P::MaxUdpPayload);
        // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
        EXPECT_EQ(byte(0), 0x45u);
        // 20 bytes of IP header and 8 of UDP: a payload of 68 gives 96 here and 76 in the UDP
        // length. Beyond MaxUdpPayload both lengths stay at the limit.
        EXPECT_EQ(word(2), 28 + kept);
        EXPECT_EQ(byte(9), 17u);
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += word(i);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu) << "header checksum";
        EXPECT_EQ(std::memcmp(&h[12], &from, 4), 0);
        EXPECT_EQ(std::memcmp(&h[16], &to, 4), 0);
        EXPECT_EQ(word(20), 40000u);
        EXPECT_EQ(word(22), 16385u);
        EXPECT_EQ(word(24), 8 + kept);
    }
}

TEST(Trace, FileHoldsBothInterfacesInOrderAndEndsWithStatistics) {
    TTempConfig dir;
    const std::string path = (dir.Root / "t.pcapng").string();
    const TVexEndpoint client = TVexEndpoint::V4(0x7F000002, 40000);
    const TVexEndpoint server = TVexEndpoint::V4(0x7F000001, 16385);
    const TVexEndpoint client6 = *TVexEndpoint::Parse("[2001:db8::2]:40000");
    const TVexEndpoint server6 = *TVexEndpoint::Parse("[2001:db8::1]:16385");
    {
        // The trace lives in this scope because its statistics blocks are written when it ends;
        // the file is read again after that.
        std::string failure;
        auto trace = TVexTrace::Create(path, "test", failure);
        ASSERT_TRUE(trace) << failure;
        trace->Datagram(true, client, server, {}, "\x05?");
        // Directions are seen from the server: what it writes to the device is outbound, what it
        // reads inbound.
        trace->DeviceWrite("?", 1);
        trace->DeviceRead("?\rQM309203\r", 11);
        // The header and the data are two arguments but one datagram: 4 + 11 bytes come back as a
        // payload of 15.
        trace->Datagram(false, server, client, std::string_view("\0\0\x05\0", 4), "?\rQM309203\r");
        // A client over IPv6, and one over IPv4 on a socket that serves both families (written mapped
        // beside a server end that is IPv6).
        trace->Datagram(true, client6, server6, {}, "\x06?");
        trace->Datagram(false, server6, client, std::string_view("\0\0\x06\1", 4), "?");
        EXPECT_TRUE(trace->Flush(5000));
        // Everything recorded is in the file already, before the end.
        EXPECT_EQ(ReadPackets(ReadBlocks(FileBytes(path))).size(), 6u);
    }
    const TPcapngFile file = ReadBlocks(FileBytes(path));
    EXPECT_EQ(file.Rest, 0u);
    std::vector<uint32_t> types;
    for (const auto& b : file.Blocks)
        types.push_back(b.Type);
    // The section header, three interfaces, six packets in the order of the calls, then one
    // statistics block for each interface.
    EXPECT_EQ(types, (std::vector<uint32_t>{0x0A0D0D0A, 1, 1, 1, 6, 6, 6, 6, 6, 6, 5, 5, 5}));
    EXPECT_EQ(Get<uint16_t>(file.Blocks[3].Body, 0), P::LinkTypeIPv6);
    const auto packets = ReadPackets(file);
    ASSERT_EQ(packets.size(), 6u);
    struct TWant {
        uint32_t Interface, Flags;
        std::string Data; // for datagrams: the UDP payload
    };
    const TWant want[] = {{0, P::Inbound, "\x05?"},
                          {1, P::Outbound, "?"},
                          {1, P::Inbound, "?\rQM309203\r"},
                          {0, P::Outbound, std::string("\0\0\x05\0?\rQM309203\r", 15)},
                          {2, P::Inbound, "\x06?"},
                          {2, P::Outbound, std::string("\0\0\x06\1?", 5)}};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].Interface, want[i].Interface);
        EXPECT_EQ(packets[i].Flags(), want[i].Flags);
        if (i > 0) {
            // Equal stamps are allowed, as two records may fall on the same clock reading.
            EXPECT_GE(packets[i].TimeNs, packets[i - 1].TimeNs);
        }
        if (want[i].Interface == 1) {
            EXPECT_EQ(packets[i].Data, want[i].Data);
            continue;
        }
        if (want[i].Interface == 2) {
            // 40 bytes of IPv6 header and 8 of UDP come before the payload.
            ASSERT_EQ(packets[i].Data.size(), 48 + want[i].Data.size());
            EXPECT_EQ(packets[i].Data.substr(48), want[i].Data);
            // Packet 4 goes from client6 to server6. Packet 5 goes from server6 to the IPv4
            // client, whose address must appear in its mapped 16-byte form.
            const auto src = (i == 4 ? client6 : server6).Address().V6Bytes();
            const auto dst = (i == 4 ? server6 : client).Address().V6Bytes();
            EXPECT_EQ(std::memcmp(packets[i].Data.data() + 8, src.data(), 16), 0);
            EXPECT_EQ(std::memcmp(packets[i].Data.data() + 24, dst.data(), 16), 0);
            continue;
        }
        ASSERT_EQ(packets[i].Data.size(), 28 + want[i].Data.size());
        EXPECT_EQ(packets[i].Data.substr(28), want[i].Data);
        const TVexEndpoint& src = i == 0 ? client : server;
        EXPECT_EQ(std::memcmp(packets[i].Data.data() + 12, src.Address().Bytes().data(), 4), 0);
    }
    for (uint32_t i : {0u, 1u, 2u}) {
        // One section header, three interfaces and six packets come first, so the statistics start
        // at block 10.
        const TPcapngBlock& isb = file.Blocks[10 + i];
        EXPECT_EQ(Get<uint32_t>(isb.Body, 0), i);
        const auto options = ReadOptions(isb.Body, 12);
        ASSERT_EQ(options.size(), 4u);
        EXPECT_EQ(Get<uint64_t>(options[2].Value, 0), 2u); // two records on each interface
        EXPECT_EQ(Get<uint64_t>(options[3].Value, 0), 0u);
    }
}

TEST(Trace, StalledPipeDropsAndCountsAndTheNextRecordSaysHowMany) {
    TConsoleCapture console;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    TVexFd readEnd(ends[0]);
    // The trace owns the writing end from here on. It is held by pointer so that the test can end
    // it, and so close the pipe, before it joins the reader.
    auto trace = std::make_unique<TVexTrace>(TVexFd(ends[1]), "test");
    // Nobody reads: the buffer fills up, and recording goes on without waiting for room. A chunk fits one
    // record.
    const std::string chunk(3000, 'x');
    // The 64 extra records are 192000 bytes more than MaxBytes, so they do not fit even when the
    // pipe itself takes in some data (64 KiB by default on Linux). Some records must be dropped.
    const size_t records = TVexTrace::MaxBytes / chunk.size() + 64;
    for (size_t i = 0; i < records; ++i)
        trace->DeviceRead(chunk.data(), chunk.size());
    const uint64_t dropped = trace->Dropped();
    EXPECT_GT(dropped, 0u);
    // The first records found room, so a part of them has to survive.
    EXPECT_LT(dropped, records);

    std::string stream;
    // Flush waits for the buffer to drain, which needs someone to read at the same time, hence a
    // thread. It alone touches the stream until the join.
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (n <= 0) return; // the trace closed its end
            stream.append(buffer, static_cast<size_t>(n));
        }
    });
    // Once the backlog is out there is room again, so the record "after" is sure to be kept and to
    // carry the note of the loss.
    EXPECT_TRUE(trace->Flush(20000));
    trace->DeviceRead("after", 5);
    EXPECT_TRUE(trace->Flush(20000));
    // Ending the trace closes the last writing end, and the reader's read returns 0. With the join
    // first, both sides would wait forever.
    trace.reset();
    reader.join();

    const TPcapngFile file = ReadBlocks(stream);
    EXPECT_EQ(file.Rest, 0u);
    const auto packets = ReadPackets(file);
    // The records that were kept, and "after".
    ASSERT_EQ(packets.size(), records - dropped + 1);
    EXPECT_EQ(packets.back().Data, "after");
    EXPECT_EQ(packets.back().Comment(),
              std::to_string(dropped) + " trace records lost before this one: the trace file fell behind");
    // The loss is told once, on the first record kept after it; the ones recorded before it carry
    // no comment.
    for (size_t i = 0; i + 1 < packets.size(); ++i)
        EXPECT_EQ(packets[i].Comment(), "");
    // The last three blocks are the statistics in interface order, so the device's block is found
    // by counting from the end.
    const TPcapngBlock& deviceStats = file.Blocks[file.Blocks.size() - 3 + TVexTrace::DeviceInterface];
    ASSERT_EQ(deviceStats.Type, 5u);
    const auto options = ReadOptions(deviceStats.Body, 12);
    ASSERT_EQ(options.size(), 4u);
    // Dropped records are not part of the received count: the two numbers together give the
    // records made, records + 1.
    EXPECT_EQ(Get<uint64_t>(options[2].Value, 0), records - dropped + 1);
    EXPECT_EQ(Get<uint64_t>(options[3].Value, 0), dropped);
    const auto lines = console.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Server: trace lost " + std::to_string(dropped) + " records while its file was behind"),
              lines.end());
}

// An output that fails stops the trace: said once, and every later record is dropped at once.
TEST(Trace, FailedOutputStopsTheTraceAndDropsTheRest) {
    TConsoleCapture console;
    // Opening this device works, but each write to it fails with "no space left", like a full
    // disk.
    TVexFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full.Valid()) GTEST_SKIP() << "no /dev/full here";
    TVexTrace trace(std::move(full), "test");
    // Waits until the output has failed, so that the three records below meet a trace that has
    // already stopped. Flush returns true here although nothing was stored: it tells that nothing
    // is waiting, not that the bytes arrived.
    EXPECT_TRUE(trace.Flush(5000));
    for (int i = 0; i < 3; ++i)
        trace.DeviceWrite("?", 1);
    EXPECT_TRUE(trace.Flush(5000));
    // Exactly the three records count; the opening blocks that failed before them do not.
    EXPECT_EQ(trace.Dropped(), 3u);
    const auto lines = console.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Server: trace stopped: No space left on device"), lines.end());
}

// A plain file that takes only part of a block (here: the process's file size limit) is cut back to its
// last whole block, so it stays readable.
TEST(Trace, FileThatTakesPartOfABlockEndsWithAWholeOne) {
    TConsoleCapture console;
    TTempConfig dir;
    const std::string path = (dir.Root / "t.pcapng").string();
    // The limit holds for the whole process, so the old one is kept and put back after the trace
    // has ended.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write at the
    // limit fails with an error that the trace can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    {
        std::string failure;
        auto trace = TVexTrace::Create(path, "test", failure);
        ASSERT_TRUE(trace) << failure;
        // Just the soft limit changes. The hard one stays, so the old value can be set again
        // without privileges.
        rlimit small = old;
        small.rlim_cur = 10000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string chunk(999, 'y');
        // 20 records of 999 bytes are 19980 bytes of data alone, so the limit of 10000 is reached
        // part of the way through them.
        for (int i = 0; i < 20; ++i)
            trace->DeviceRead(chunk.data(), chunk.size());
        EXPECT_TRUE(trace->Flush(5000));
        EXPECT_GT(trace->Dropped(), 0u);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    const std::string bytes = FileBytes(path);
    EXPECT_LE(bytes.size(), 10000u);
    const TPcapngFile file = ReadBlocks(bytes);
    EXPECT_EQ(file.Rest, 0u);
    EXPECT_GT(ReadPackets(file).size(), 0u);
    const auto lines = console.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Server: trace stopped: the file took only part of a block (is the disk full?)"),
              lines.end());
}

// Lines other than the warning that tshark gives root.
std::string Complaints(const std::string& output) {
    std::string rest;
    std::istringstream lines(output);
    // Each line kept gets a newline, also a last one that had none, so the result compares
    // directly with a list of lines that all end in one.
    for (std::string line; std::getline(lines, line);)
        if (line.find("Running as user") == std::string::npos) rest += line + "\n";
    return rest;
}

uint16_t Big16(std::string_view bytes, size_t at) {
    // The casts to uint8_t matter where char is signed: a byte like 0xC8 would otherwise spread
    // its sign over the high byte. The caller makes sure that at + 1 is inside the bytes.
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

// Records of every size around what a block holds and far beyond, between small ones that move them
// through the pages: in a plain file no block crosses a page boundary; the device bytes come back whole, a
// long piece in records of one time stamp; a long datagram comes back from its IPv4 fragments (over IPv6
// from its IPv6 fragments), which tshark puts together as well; tshark and capinfos read the file to its end without a complaint.
TEST(Trace, NoBlockOfAPlainFileCrossesAPageAndLongRecordsComeBackWhole) {
    TTempConfig dir;
    const std::string path = (dir.Root / "t.pcapng").string();
    const TVexEndpoint client = TVexEndpoint::V4(0x7F000002, 40000);
    const TVexEndpoint server = TVexEndpoint::V4(0x7F000001, 16385);
    const TVexEndpoint client6 = *TVexEndpoint::Parse("[2001:db8::2]:40000");
    const TVexEndpoint server6 = *TVexEndpoint::Parse("[2001:db8::1]:16385");
    // A device record holds at most 3952 bytes here: 3952 fills one, 3953 needs two, 7904 fills
    // two exactly and 131077 takes 34.
    const size_t deviceSizes[] = {0, 1, 3951, 3952, 3953, 7904, 65536, 131077};
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP.
    const size_t datagramSizes[] = {2, 3899, 3900, 3904, 3905, 8000, 65507};
    // A fixed seed gives the same sizes and bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::string> device, datagrams;
    const auto bytes = [&random](size_t n) {
        std::string b(n, '\0');
        for (char& c : b)
            c = static_cast<char>(random());
        return b;
    };
    {
        std::string failure;
        auto trace = TVexTrace::Create(path, "test", failure);
        ASSERT_TRUE(trace) << failure;
        for (int round = 0; round < 40; ++round) {
            for (size_t n : deviceSizes) {
                device.push_back(bytes(n));
                trace->DeviceRead(device.back().data(), n);
                // Small pieces of 0 to 199 bytes move the next long one to another place in its
                // page. Reads and writes share the device interface, so both go into one list in
                // the order of recording.
                device.push_back(bytes(random() % 200));
                trace->DeviceWrite(device.back().data(), device.back().size());
            }
            // Every other round over IPv6.
            const TVexEndpoint& from = round % 2 ? client6 : client;
            const TVexEndpoint& to = round % 2 ? server6 : server;
            for (size_t n : datagramSizes) {
                datagrams.push_back(bytes(n));
                trace->Datagram(true, from, to, {}, datagrams.back());
                // One to 68 bytes, sent the other way, so that both directions are mixed with the
                // long datagrams.
                datagrams.push_back(bytes(1 + random() % 68));
                trace->Datagram(false, to, from, {}, datagrams.back());
            }
        }
        EXPECT_TRUE(trace->Flush(10000));
        // The comparisons below need each record to be there, so a loss must show here first.
        EXPECT_EQ(trace->Dropped(), 0u);
    }
    const std::string file = FileBytes(path);
    size_t crossing = 0, padding = 0;
    // Walks the raw bytes because the position of each block in the file matters here, not just
    // its content.
    for (size_t at = 0; at + 8 <= file.size();) {
        const auto length = Get<uint32_t>(file, at + 4);
        // Type and two lengths take 12 bytes. A smaller value would also stop the walk from moving
        // on: a length of 0 would loop forever.
        ASSERT_GE(length, 12u);
        // Compares the page of the first byte with that of the last. The -1 lets a block that ends
        // exactly at a page's end count as inside it.
        crossing += at / TVexTrace::PageBytes != (at + length - 1) / TVexTrace::PageBytes;
        padding += Get<uint32_t>(file, at) == P::PaddingType;
        at += length;
    }
    EXPECT_EQ(crossing, 0u) << "blocks that cross a page boundary";
    // Without a padding block the run would not have met the case it is for, a record that does
    // not fit the rest of its page.
    EXPECT_GT(padding, 0u);
    const TPcapngFile blocks = ReadBlocks(file);
    EXPECT_EQ(blocks.Rest, 0u);

    std::string deviceIn, deviceOut;
    for (const std::string& d : device)
        deviceIn += d;
    // Counts device records by time stamp. The pieces of one long read share a stamp, so the
    // largest count is the number of pieces.
    std::map<uint64_t, size_t> perStamp;
    std::vector<std::string> datagramsOut;
    std::map<uint16_t, std::string> partial; // fragments so far, by identification
    std::map<uint32_t, std::string> partial6;
    for (const TPcapngPacket& p : ReadPackets(blocks)) {
        if (p.Interface == 1) {
            deviceOut += p.Data;
            ++perStamp[p.TimeNs];
            continue;
        }
        if (p.Interface == TVexTrace::Datagram6Interface) {
            // Both forms have 48 bytes in front: the IPv6 header, then either the UDP header or a
            // fragment header, each 8 bytes long.
            ASSERT_GE(p.Data.size(), 48u);
            EXPECT_EQ(size_t(Big16(p.Data, 4)) + 40, p.Data.size()) << "the IPv6 payload length";
            if (p.Data[6] == 17) { // whole
                datagramsOut.push_back(p.Data.substr(48));
                continue;
            }
            ASSERT_EQ(p.Data[6], 44) << "neither UDP nor a fragment";
            // The upper 13 bits are the offset in units of eight bytes, so clearing the lower
            // three gives it in bytes. Bit 0 says that more follows: 0x0F31 means offset 3888 and
            // not the last.
            const uint16_t field = Big16(p.Data, 42);
            const uint32_t id = (uint32_t{Big16(p.Data, 44)} << 16) | Big16(p.Data, 46);
            std::string& so = partial6[id];
            // The offset has to equal what has been gathered so far, which rules out gaps,
            // overlaps and a changed order.
            EXPECT_EQ(size_t(field & ~7u), so.size()) << "fragments out of order";
            so += p.Data.substr(48);
            if (!(field & 1)) {
                // The UDP header travels at the start of the first fragment's data, so it is cut
                // off after joining; its length field covers the whole datagram.
                datagramsOut.push_back(so.substr(8));
                EXPECT_EQ(Big16(so, 4), so.size()) << "the UDP length";
                // Comes last, because so refers to this entry. With the entry gone, a later
                // datagram may use the identification again.
                partial6.erase(id);
            }
            continue;
        }
        ASSERT_GE(p.Data.size(), 20u);
        const uint16_t fragment = Big16(p.Data, 6);
        // A whole datagram has the "don't fragment" bit set and pieces do not, which is how the
        // two are told apart.
        if (fragment & 0x4000) { // whole
            datagramsOut.push_back(p.Data.substr(28));
            continue;
        }
        std::string& so = partial[Big16(p.Data, 4)];
        // Here the offset is in the low 13 bits and has to be multiplied: 0x01E6 is 486 units, or
        // 3888 bytes. 0x2000 is the flag for more to come.
        EXPECT_EQ(size_t(fragment & 0x1FFF) * 8, so.size()) << "fragments out of order";
        so += p.Data.substr(20);
        if (!(fragment & 0x2000)) {
            datagramsOut.push_back(so.substr(8));
            EXPECT_EQ(Big16(so, 4), so.size()) << "the UDP length";
            partial.erase(Big16(p.Data, 4));
        }
    }
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(deviceOut == deviceIn) << "device bytes differ";
    // An entry left over would be a datagram whose last fragment never came.
    EXPECT_TRUE(partial.empty());
    EXPECT_TRUE(partial6.empty());
    ASSERT_EQ(datagramsOut.size(), datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i)
        EXPECT_TRUE(datagramsOut[i] == datagrams[i]) << "datagram " << i << " of " << datagrams[i].size() << " bytes";
    // The longest piece takes 34 records of one time stamp.
    size_t most = 0;
    for (const auto& [stamp, count] : perStamp)
        most = std::max(most, count);
    // Division rounded up: 33 full records hold 130416 bytes and the other 661 need one more. A
    // neighbouring piece with the same stamp would raise the count past 34.
    EXPECT_EQ(most, (131077 + 3951) / 3952);

    // The filter gives one line for each datagram, since tshark finds the UDP layer of a
    // fragmented one once its pieces are joined. -n keeps it from looking up names.
    const TCommandResult lengths = RunCommand("tshark -n -r " + path + " -Y udp -T fields -e udp.length");
    EXPECT_EQ(lengths.Status, 0) << lengths.Output;
    std::string expected;
    // The UDP length includes its header of 8 bytes: 2 bytes of payload print as 10, 65507 as
    // 65515.
    for (const std::string& d : datagrams)
        expected += std::to_string(8 + d.size()) + "\n";
    EXPECT_EQ(Complaints(lengths.Output), expected);
    const TCommandResult info = RunCommand("capinfos " + path);
    EXPECT_EQ(info.Status, 0) << info.Output;
    // Leaves out the first letter, so that it finds "Warning" as well as "warning".
    EXPECT_EQ(info.Output.find("arning"), std::string::npos) << info.Output;
    EXPECT_EQ(info.Output.find("cut short"), std::string::npos) << info.Output;
}

// A FIFO is written as it is, for a live view: without a reader the trace cannot be made; with one, the
// records reach it and the FIFO keeps its mode.
TEST(Trace, FifoNeedsItsReaderAndKeepsItsMode) {
    TTempConfig dir;
    const std::string path = (dir.Root / "live").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0); // whatever the umask
    std::string failure;
    EXPECT_FALSE(TVexTrace::Create(path, "test", failure));
    // The system's text for ENXIO, which a non-blocking open for writing gives when no one has the
    // FIFO open for reading.
    EXPECT_EQ(failure, "No such device or address");
    // Check accepts the path although there is still no reader: the reader may come later, before
    // the trace is made.
    EXPECT_TRUE(TVexTrace::Check(path, failure)) << failure;
    // O_NONBLOCK lets this open return with no writer there yet; a plain open would wait for one,
    // and this thread is the one that makes it.
    TVexFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.Valid());
    {
        auto trace = TVexTrace::Create(path, "test", failure);
        ASSERT_TRUE(trace) << failure;
        trace->DeviceRead("?\rQM309203\r", 11);
        EXPECT_TRUE(trace->Flush(5000));
    }
    std::string stream;
    char buffer[65536];
    // The trace has closed its end by now, so the loop takes what the pipe still holds and then
    // gets 0.
    for (ssize_t n; (n = ::read(reader.Get(), buffer, sizeof buffer)) > 0;)
        stream.append(buffer, static_cast<size_t>(n));
    const TPcapngFile file = ReadBlocks(stream);
    EXPECT_EQ(file.Rest, 0u);
    const auto packets = ReadPackets(file);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].Data, "?\rQM309203\r");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

} // namespace
