#include "driver/VexPcapng.h"

#include <cstring>

namespace VexPcapng {

namespace {

size_t Padded(size_t size) {
    // Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
    return (size + 3) & ~size_t{3};
}

// Callers name T explicitly because it sets the width of the field: a bare literal 1 would go out
// as an int.
template <class T> void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutPadding(std::string& out, size_t size) {
    out.append(Padded(size) - size, '\0');
}

void PutOption(std::string& out, uint16_t code, std::string_view value) {
    Put<uint16_t>(out, code);
    // The length leaves the padding out, so a one-byte value says 1 but takes 8 bytes with its
    // header.
    Put<uint16_t>(out, static_cast<uint16_t>(value.size()));
    out.append(value);
    PutPadding(out, value.size());
}

template <class T> void PutOptionValue(std::string& out, uint16_t code, T value) {
    PutOption(out, code, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

// The high half goes first whatever the host's byte order, so a single 64-bit Put would not do on
// a little-endian host.
void PutTime(std::string& out, uint64_t timeNs) {
    Put<uint32_t>(out, static_cast<uint32_t>(timeNs >> 32));
    Put<uint32_t>(out, static_cast<uint32_t>(timeNs));
}

// Starts a block of the type: its length is filled in by EndBlock once the body is there.
size_t BeginBlock(std::string& out, uint32_t type) {
    // An offset, not a pointer: later appends may move the string's storage.
    const size_t start = out.size();
    Put<uint32_t>(out, type);
    Put<uint32_t>(out, 0);
    return start;
}

void EndBlock(std::string& out, size_t start) {
    // The 4 is the trailing length about to be added; an empty block is 8 + 4 = 12 bytes.
    const auto length = static_cast<uint32_t>(out.size() - start + 4);
    std::memcpy(out.data() + start + 4, &length, sizeof length);
    Put<uint32_t>(out, length);
}

} // namespace

void AppendSectionHeader(std::string& out, std::string_view application) {
    const size_t start = BeginBlock(out, SectionHeaderType);
    Put<uint32_t>(out, ByteOrderMagic);
    Put<uint16_t>(out, 1); // version 1.0
    Put<uint16_t>(out, 0);
    Put<int64_t>(out, -1); // section length not known: the file grows while the server runs
    if (!application.empty()) PutOption(out, ShbUserApplication, application);
    PutOption(out, OptEnd, {});
    EndBlock(out, start);
}

void AppendInterface(std::string& out, uint16_t linkType, std::string_view name, std::string_view description) {
    const size_t start = BeginBlock(out, InterfaceType);
    Put<uint16_t>(out, linkType);
    Put<uint16_t>(out, 0);
    Put<uint32_t>(out, 0); // no snapshot length: every byte is kept
    if (!name.empty()) PutOption(out, IfName, name);
    if (!description.empty()) PutOption(out, IfDescription, description);
    PutOptionValue<uint8_t>(out, IfTimestampResolution, 9); // nanoseconds
    PutOption(out, OptEnd, {});
    EndBlock(out, start);
}

void AppendPacket(std::string& out, uint32_t interface, uint64_t timeNs, uint32_t flags,
                  std::initializer_list<std::string_view> parts, std::string_view comment) {
    size_t size = 0;
    for (std::string_view part : parts)
        size += part.size();
    // 48 is 28 bytes up to the packet data, 16 for the comment's header, the flags and the end
    // option, and 4 for the trailing length.
    out.reserve(out.size() + 48 + Padded(size) + Padded(comment.size()));
    const size_t start = BeginBlock(out, PacketType);
    Put<uint32_t>(out, interface);
    PutTime(out, timeNs);
    Put<uint32_t>(out, static_cast<uint32_t>(size)); // captured
    Put<uint32_t>(out, static_cast<uint32_t>(size)); // on the wire
    for (std::string_view part : parts)
        out.append(part);
    // Padding follows the joined parts, not each one, and is not in the two lengths above.
    PutPadding(out, size);
    if (!comment.empty()) PutOption(out, OptComment, comment);
    if (flags != 0) PutOptionValue<uint32_t>(out, EpbFlags, flags);
    if (!comment.empty() || flags != 0) PutOption(out, OptEnd, {});
    EndBlock(out, start);
}

size_t PacketBlockBytes(size_t dataSize, uint32_t flags, std::string_view comment) {
    size_t size = 32 + Padded(dataSize);
    if (!comment.empty()) size += 4 + Padded(comment.size());
    if (flags != 0) size += 8;
    if (!comment.empty() || flags != 0) size += 4;
    return size;
}

size_t MaxPacketData(size_t maxBlockBytes, uint32_t flags, std::string_view comment) {
    const size_t framing = PacketBlockBytes(0, flags, comment);
    return maxBlockBytes > framing ? (maxBlockBytes - framing) & ~size_t{3} : 0;
}

void AppendPadding(std::string& out, size_t size) {
    const size_t start = BeginBlock(out, PaddingType);
    out.append(size - MinBlockBytes, '\0');
    EndBlock(out, start);
}

void AppendStatistics(std::string& out, uint32_t interface, uint64_t startNs, uint64_t endNs, uint64_t received,
                      uint64_t dropped) {
    const size_t start = BeginBlock(out, StatisticsType);
    Put<uint32_t>(out, interface);
    PutTime(out, endNs);
    // Times in options also go high half first, unlike the plain 64-bit counters below.
    const auto time = [&out](uint16_t code, uint64_t ns) {
        Put<uint16_t>(out, code);
        Put<uint16_t>(out, 8);
        PutTime(out, ns);
    };
    time(IsbStartTime, startNs);
    time(IsbEndTime, endNs);
    PutOptionValue<uint64_t>(out, IsbReceived, received);
    PutOptionValue<uint64_t>(out, IsbDropped, dropped);
    PutOption(out, OptEnd, {});
    EndBlock(out, start);
}

uint32_t BlockLength(std::string_view block) {
    if (block.size() < 8) return 0;
    uint32_t length = 0;
    std::memcpy(&length, block.data() + 4, sizeof length);
    return length;
}

namespace {

void Put16(char* at, uint32_t value) {
    at[0] = static_cast<char>((value >> 8) & 0xFF);
    at[1] = static_cast<char>(value & 0xFF);
}

// The sum of the 16-bit words (in network order) of bytes, an even number of them.
uint32_t SumWords(const char* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i += 2)
        sum += (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    return sum;
}

// A sum of 16-bit words folded into 16 bits, the carries added back in, as the ones'-complement sum.
uint32_t Fold(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

// An IPv4 header of a packet of total bytes, its header included; fragment is the flags and offset word.
void PutIPv4Header(char* h, uint32_t source, uint32_t destination, uint16_t identification, uint32_t fragment,
                   size_t total) {
    std::memset(h, 0, 20);
    h[0] = 0x45; // version 4, five words of header
    Put16(h + 2, static_cast<uint32_t>(total));
    Put16(h + 4, identification);
    Put16(h + 6, fragment);
    h[8] = 64; // time to live
    h[9] = 17; // UDP
    std::memcpy(h + 12, &source, 4);
    std::memcpy(h + 16, &destination, 4);
    Put16(h + 10, ~Fold(SumWords(h, 20)) & 0xFFFF);
}

} // namespace

TIPv4UdpHeader IPv4UdpHeader(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                             size_t payloadSize) {
    TIPv4UdpHeader h{};
    const size_t total = 28 + (payloadSize > MaxUdpPayload ? MaxUdpPayload : payloadSize);
    PutIPv4Header(h.data(), source, destination, 0, 0x4000, total); // don't fragment: never cut
    Put16(&h[20], sourcePort);
    Put16(&h[22], destinationPort);
    Put16(&h[24], static_cast<uint32_t>(total - 20));
    return h; // UDP checksum 0: none, which IPv4 allows
}

namespace {
void PutIPv6Header(char* h, const TIPv6Address& source, const TIPv6Address& destination, uint8_t next,
                   size_t payloadLength) {
    h[0] = 0x60; // version 6
    Put16(h + 4, static_cast<uint32_t>(payloadLength));
    h[6] = static_cast<char>(next);
    h[7] = 64; // hop limit
    std::memcpy(h + 8, source.data(), 16);
    std::memcpy(h + 24, destination.data(), 16);
}
} // namespace

TIPv6UdpHeader IPv6UdpHeader(const TIPv6Address& source, uint16_t sourcePort, const TIPv6Address& destination,
                             uint16_t destinationPort, std::initializer_list<std::string_view> payload) {
    TIPv6UdpHeader h{};
    size_t payloadSize = 0;
    for (std::string_view part : payload) payloadSize += part.size();
    if (payloadSize > MaxUdpPayload) payloadSize = MaxUdpPayload;
    const auto udpLength = static_cast<uint32_t>(8 + payloadSize);
    PutIPv6Header(h.data(), source, destination, 17, udpLength);
    Put16(&h[40], sourcePort);
    Put16(&h[42], destinationPort);
    Put16(&h[44], udpLength);
    // The checksum over the pseudo-header (both addresses, length, protocol), the UDP header and the
    // payload, in 16-bit words, an odd last byte padded with zero.
    uint64_t sum = SumWords(&h[8], 32) + udpLength + 17 + SumWords(&h[40], 6);
    size_t counted = 0;
    bool odd = false; // a byte of the previous part waits for its partner
    uint32_t high = 0;
    for (std::string_view part : payload) {
        for (char c : part) {
            if (counted++ == payloadSize) break;
            const auto byte = static_cast<uint8_t>(c);
            if (odd) sum += (high << 8) | byte;
            else high = byte;
            odd = !odd;
        }
    }
    if (odd) sum += high << 8;
    const uint32_t checksum = ~Fold(sum) & 0xFFFF;
    Put16(&h[46], checksum == 0 ? 0xFFFF : checksum); // 0 would say "no checksum", which IPv6 forbids
    return h;
}

TIPv6FragmentHeader IPv6FragmentHeader(const TIPv6Address& source, const TIPv6Address& destination,
                                       uint32_t identification, size_t offset, size_t fragmentSize, bool more) {
    TIPv6FragmentHeader h{};
    PutIPv6Header(h.data(), source, destination, 44, 8 + fragmentSize); // next: a fragment header
    h[40] = 17; // what the fragments make: UDP
    const uint32_t field = static_cast<uint32_t>(offset & ~size_t{7}) | (more ? 1u : 0u);
    Put16(&h[42], field);
    Put16(&h[44], identification >> 16);
    Put16(&h[46], identification & 0xFFFF);
    return h;
}

TIPv4Header IPv4FragmentHeader(uint32_t source, uint32_t destination, uint16_t identification, size_t offset,
                               size_t fragmentSize, bool more) {
    TIPv4Header h{};
    const uint32_t fragment = (more ? 0x2000u : 0u) | static_cast<uint32_t>((offset / 8) & 0x1FFF);
    PutIPv4Header(h.data(), source, destination, identification, fragment, 20 + fragmentSize);
    return h;
}

} // namespace VexPcapng
