#pragma once
#include <cstdint>
#include <ctime>
#include <sys/socket.h>

// Receive timestamps of datagrams (SO_TIMESTAMPNS) and their age.

// The time the system received the message, from its SCM_TIMESTAMPNS control message; {0, 0} when it
// carries none.
timespec VexArrivalTime(const msghdr& message);

// How long before now a datagram arrived, in milliseconds, by the real-time clock the timestamps use. A
// missing time ({0, 0}) and one after now (the clock was set back meanwhile) give 0: such a datagram is
// never taken for an old one.
int64_t VexArrivalAgeMs(const timespec& arrived, const timespec& now);
