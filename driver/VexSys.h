#pragma once
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// The system calls of the serial port, its lock files and the UDP socket, through one table. The
// default calls the system; a test installs a table of its own to make a chosen call fail (EIO, ENOSPC,
// EINTR, ...) or transfer less than asked, so error paths run without waiting for a real failure. Each
// call costs one load of the table and one indirect call. Every entry behaves as the system call of the
// same name: a result below 0 with errno set on failure.
struct TVexSys {
    int (*Open)(const char* path, int flags, mode_t mode);
    int (*Close)(int fd);
    ssize_t (*Read)(int fd, void* buffer, size_t size);
    ssize_t (*Write)(int fd, const void* data, size_t size);
    int (*Ioctl)(int fd, unsigned long request, void* argument);
    int (*Poll)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*Mkdir)(const char* path, mode_t mode);
    int (*Link)(const char* from, const char* to);
    int (*Unlink)(const char* path);
    int (*Socket)(int domain, int type, int protocol);
    ssize_t (*SendMsg)(int fd, const msghdr* message, int flags);
    int (*SendMmsg)(int fd, mmsghdr* messages, unsigned int count, int flags);
    ssize_t (*RecvMsg)(int fd, msghdr* message, int flags);
};

// The table that calls the system.
extern const TVexSys VexSystemCalls;
extern std::atomic<const TVexSys*> VexSysTable;

inline const TVexSys& VexSys() {
    return *VexSysTable.load(std::memory_order_acquire);
}

// Puts table in force (null: the system's) and gives back the one it replaces. The table must outlive
// every call that may still be inside it: install it before the objects under test exist and put the
// old one back after they are gone.
const TVexSys* VexSetSys(const TVexSys* table);
