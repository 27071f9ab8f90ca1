/*
 * Gives the serial layer's error codes their category and texts, and sorts out which errors a port
 * survives. An EVexSerialError becomes a std::error_code through VexSerialCategory, and both
 * functions at the end tell it from a system errno by that category.
 */
#include "driver/VexSerialError.h"

namespace {
class TSerialCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "serial"; }
    std::string message(int code) const override {
        switch (static_cast<EVexSerialError>(code)) {
        case seOwned:
            return "locked by another process";
        case seNotALock:
            return "not a lock file";
        case seNotOpen:
            return "port not open";
        case seWoken:
            return "woken";
        case seTimeOut:
            return "timed out";
        case seFraming:
            return "framing error";
        case seOverrun:
            return "overrun";
        case seRxOverflow:
            return "receive buffer overflow";
        case seParity:
            return "parity error";
        case seTxFull:
            return "transmit buffer full";
        }
        // Reached by a number outside the enum: 42 gives "serial error 42".
        return "serial error " + std::to_string(code);
    }
};
} // namespace

const std::error_category& VexSerialCategory() {
    // Categories compare by address, so there must be just one object.
    static const TSerialCategory category;
    return category;
}

bool VexSerialHarmless(std::error_code error) {
    if (!error) return true;
    // Numbers overlap between categories: errno 5 is EIO on Linux, while 5 here is seTimeOut.
    if (error.category() != VexSerialCategory()) return false;
    switch (static_cast<EVexSerialError>(error.value())) {
    case seTimeOut:
    case seFraming:
    case seOverrun:
    case seRxOverflow:
    case seParity:
    case seTxFull:
        return true;
    default:
        return false;
    }
}

std::string VexSerialErrorText(std::error_code error, pid_t holder) {
    if (!error) return {};
    if (error == seOwned && holder > 0) return "locked by process " + std::to_string(holder);
    return error.message();
}
