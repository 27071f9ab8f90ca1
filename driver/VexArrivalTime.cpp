/*
 * Reads a datagram's arrival time and turns it into an age in whole milliseconds.
 */
#include "driver/VexArrivalTime.h"

#include "driver/VexDatagramInfo.h"

timespec VexArrivalTime(const msghdr& message) {
    return TVexDatagramInfo::Parse(message).Arrived;
}

int64_t VexArrivalAgeMs(const timespec& arrived, const timespec& now) {
    if (arrived.tv_sec == 0 && arrived.tv_nsec == 0) return 0;
    // A negative nanosecond part borrows from the seconds: 1.9 s to 2.1 s gives 200 ms.
    const int64_t ns =
        (static_cast<int64_t>(now.tv_sec) - arrived.tv_sec) * 1000000000 + (now.tv_nsec - arrived.tv_nsec);
    return ns > 0 ? ns / 1000000 : 0;
}
