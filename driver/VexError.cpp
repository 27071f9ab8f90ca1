/*
 * Maps link failures to names, exceptions and trace text, and folds the errors of the lower layers
 * into the few codes the link acts on.
 */
#include "driver/VexError.h"

#include <array>

#include "driver/VexSerialError.h"

const char* VexErrnoName(EVexLinkErrno code) {
    static constexpr std::array<const char*, 8> Names = {"leOK",    "leTimeOut", "leProtocol", "leReset",
                                                         "leAbort", "leInvalid", "leIllegal",  "leBroken"};
    // A code past the table, such as 8, must not index it.
    return code < Names.size() ? Names[code] : "leUnknown";
}

EVexLink::EVexLink(EVexLinkErrno code)
    : std::runtime_error("Error " + std::to_string(static_cast<int>(code))), Errno(code) {}

EVexLinkErrno VexLinkErrno(std::error_code error) {
    if (!error) return leOK;
    if (error == seTimeOut || error == seTxFull || error == std::errc::timed_out) return leTimeOut;
    if (error == seWoken || error == std::errc::operation_canceled) return leAbort;
    return leBroken;
}

std::string VexTraceReplyText(const TVexBytes& reply) {
    const size_t examined = reply.size() < 80 ? reply.size() : 80;
    std::string kept;
    size_t dropped = 0;
    for (size_t i = 0; i < examined; ++i) {
        const char c = reply[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            kept += c;
        else
            ++dropped;
    }
    // Two dropped bytes are tolerated, so "1a" followed by CR LF shows "1a"; a third hides the
    // whole text.
    return dropped > 2 ? std::string("(unprintable)") : kept;
}
