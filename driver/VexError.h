#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "discovery/VexTypes.h"

// The one failure of the device link; the names are written out by the trace.
enum EVexLinkErrno : uint8_t {
    leOK,
    leTimeOut,
    leProtocol,
    leReset,
    leAbort,
    leInvalid,
    leIllegal,
    leBroken
};

const char* VexErrnoName(EVexLinkErrno code);

class EVexLink : public std::runtime_error {
public:
    explicit EVexLink(EVexLinkErrno code); // message "Error %d"
    EVexLinkErrno Errno;
};

// The link's code for an error of the layers below it (the serial port, the UDP socket, a wait): what
// took too long is leTimeOut, a wait ended by a cancel or stop is leAbort, any other failure leaves the
// transport unusable (leBroken). The transports decide through this alone.
EVexLinkErrno VexLinkErrno(std::error_code error);

// Flags of a link's 16-bit trace mask.
constexpr uint16_t tmError = 0x0004;   // protocol errors, pings, raised codes, reader time-outs, UDP filter
constexpr uint16_t tmDropped = 0x0008; // output a simulator dropped at its cap (set by verbose level 2)
constexpr uint16_t tmIssued = 0x0080;  // "Issued: " + piece
constexpr uint16_t tmReply = 0x0100;   // " Reply: " + count + " -> " + filtered reply
constexpr uint16_t tmCommand = 0x0200; // "Command: " + command (encoded writes)

// The text after " -> " of a reply trace line: digits and a..f of the first 80 bytes, or "(unprintable)"
// when more than two of those bytes were dropped.
std::string VexTraceReplyText(const TVexBytes& reply);
