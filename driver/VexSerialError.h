#pragma once
#include <string>
#include <sys/types.h>
#include <system_error>
#include <type_traits>

// The serial layer's own errors, beside the system's errnos: std::error_codes of their own category,
// whose messages are the operator's words. Scoped, so that a code never passes for a count; the names
// are brought out below.
enum class EVexSerialError : int {
    seOwned = 1, // the lock file names another running process
    seNotALock,  // the lock's name is taken by something other than a regular file (a FIFO, say)
    seNotOpen,   // no port is open
    seWoken,     // the wait was ended by Interrupt or the caller's stop
    seTimeOut,   // receive did not get all bytes in time
    // Line errors as drivers report them; this layer itself never raises them.
    seFraming,
    seOverrun,
    seRxOverflow,
    seParity,
    seTxFull, // also: send made no progress for the port's stall time
};
using enum EVexSerialError;

const std::error_category& VexSerialCategory();

inline std::error_code make_error_code(EVexSerialError error) {
    return {static_cast<int>(error), VexSerialCategory()};
}

template <> struct std::is_error_code_enum<EVexSerialError> : std::true_type {};

// Errors that leave the port usable: a time-out or a line error on one byte.
bool VexSerialHarmless(std::error_code error);

// The operator's words for an error of this layer: the system's own text for an errno, "locked by
// process N" for a device owned by a process that is known (holder 0: not known).
std::string VexSerialErrorText(std::error_code error, pid_t holder = 0);
