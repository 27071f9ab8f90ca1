#include "driver/VexArrivalTime.h"

#include <cstring>

timespec VexArrivalTime(const msghdr& message) {
    // CMSG_NXTHDR takes a non-const header, though it only reads it.
    auto& readable = const_cast<msghdr&>(message);
    for (cmsghdr* c = CMSG_FIRSTHDR(&readable); c; c = CMSG_NXTHDR(&readable, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec arrived{};
            std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            return arrived;
        }
    return {};
}

int64_t VexArrivalAgeMs(const timespec& arrived, const timespec& now) {
    if (arrived.tv_sec == 0 && arrived.tv_nsec == 0) return 0;
    const int64_t ns =
        (static_cast<int64_t>(now.tv_sec) - arrived.tv_sec) * 1000000000 + (now.tv_nsec - arrived.tv_nsec);
    return ns > 0 ? ns / 1000000 : 0;
}
