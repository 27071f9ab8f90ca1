#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/VexEndpoint.h"

// The blocks of a pcapng file, appended to a byte string in the host's byte order (the section header's
// byte-order magic tells readers which). Each Append adds one whole block, so a file that ends after any
// of them is a valid capture. Timestamps are nanoseconds since the epoch: every interface says so.
namespace VexPcapng {

inline constexpr uint32_t SectionHeaderType = 0x0A0D0D0A;
inline constexpr uint32_t InterfaceType = 1;
inline constexpr uint32_t StatisticsType = 5;
inline constexpr uint32_t PacketType = 6; // enhanced packet block
inline constexpr uint32_t ByteOrderMagic = 0x1A2B3C4D;
// A block type of local use (the top bit set), which readers skip: it fills the end of a page of the file.
inline constexpr uint32_t PaddingType = 0x80565850;
// The smallest block: its type, its length twice, no body.
inline constexpr size_t MinBlockBytes = 12;

// Link types: a raw IPv4 packet, and the first one reserved for private use (the device bytes).
inline constexpr uint16_t LinkTypeIPv4 = 228;
inline constexpr uint16_t LinkTypeIPv6 = 229;
inline constexpr uint16_t LinkTypeUser0 = 147;

// Packet flags (epb_flags): the direction as the capturing side saw it.
inline constexpr uint32_t Inbound = 1;
inline constexpr uint32_t Outbound = 2;

// Option codes used here.
inline constexpr uint16_t OptEnd = 0;
inline constexpr uint16_t OptComment = 1;
inline constexpr uint16_t ShbUserApplication = 4;
inline constexpr uint16_t IfName = 2;
inline constexpr uint16_t IfDescription = 3;
inline constexpr uint16_t IfTimestampResolution = 9;
inline constexpr uint16_t EpbFlags = 2;
inline constexpr uint16_t IsbStartTime = 2;
inline constexpr uint16_t IsbEndTime = 3;
inline constexpr uint16_t IsbReceived = 4;
inline constexpr uint16_t IsbDropped = 5;

void AppendSectionHeader(std::string& out, std::string_view application);
// Interfaces are numbered from 0 in the order they are appended.
void AppendInterface(std::string& out, uint16_t linkType, std::string_view name, std::string_view description);
// One packet whose bytes are the parts one after the other; flags 0 leaves the direction out, an empty
// comment the comment.
void AppendPacket(std::string& out, uint32_t interface, uint64_t timeNs, uint32_t flags,
                  std::initializer_list<std::string_view> parts, std::string_view comment = {});
// The size AppendPacket gives a block of dataSize bytes with those flags and that comment.
size_t PacketBlockBytes(size_t dataSize, uint32_t flags, std::string_view comment);
// The most data bytes a packet block with those flags and that comment can carry within maxBlockBytes.
size_t MaxPacketData(size_t maxBlockBytes, uint32_t flags, std::string_view comment);
// A block of size bytes (at least MinBlockBytes, a multiple of four) that says nothing.
void AppendPadding(std::string& out, size_t size);
// What an interface saw between two times: records kept and records dropped.
void AppendStatistics(std::string& out, uint32_t interface, uint64_t startNs, uint64_t endNs, uint64_t received,
                      uint64_t dropped);

// The total length of the block that starts at block, read from its header (0 when fewer than 8 bytes).
uint32_t BlockLength(std::string_view block);

// An IPv4 header (no options, checksum filled in) and a UDP header (no checksum) for a datagram of
// payloadSize bytes (at most MaxUdpPayload: the caller cuts longer ones); addresses in network order,
// ports in host order.
using TIPv4UdpHeader = std::array<char, 28>;
inline constexpr size_t MaxUdpPayload = 65535 - 28;
TIPv4UdpHeader IPv4UdpHeader(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                             size_t payloadSize);

// The IPv4 header of one fragment of a datagram: fragmentSize bytes of the datagram's IPv4 payload (its
// UDP header included) from offset on, a multiple of 8; more says that fragments follow. Readers put the
// fragments of one identification back together.
using TIPv4Header = std::array<char, 20>;
TIPv4Header IPv4FragmentHeader(uint32_t source, uint32_t destination, uint16_t identification, size_t offset,
                               size_t fragmentSize, bool more);

// An IPv6 header and a UDP header, checksum included (IPv6 requires one), for a datagram whose payload
// is the parts one after the other (at most MaxUdpPayload bytes in all); ports in host order.
using TIPv6UdpHeader = std::array<char, 48>;
using TIPv6Address = std::array<uint8_t, 16>; // as TVexAddress::V6Bytes gives it
TIPv6UdpHeader IPv6UdpHeader(const TIPv6Address& source, uint16_t sourcePort, const TIPv6Address& destination,
                             uint16_t destinationPort, std::initializer_list<std::string_view> payload);
// The IPv6 header and fragment header of one fragment: fragmentSize bytes of the datagram's UDP header
// and payload from offset on, a multiple of 8; more says that fragments follow.
using TIPv6FragmentHeader = std::array<char, 48>;
TIPv6FragmentHeader IPv6FragmentHeader(const TIPv6Address& source, const TIPv6Address& destination,
                                       uint32_t identification, size_t offset, size_t fragmentSize, bool more);

} // namespace VexPcapng
