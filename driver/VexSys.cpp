#include "driver/VexSys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// open and ioctl take their last argument as "...": they need a wrapper to have a pointer of fixed type.
int SystemOpen(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int SystemIoctl(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}
} // namespace

const TVexSys VexSystemCalls = {
    SystemOpen, ::close,  ::read,   ::write,   SystemIoctl, ::poll,    ::mkdir,
    ::link,     ::unlink, ::socket, ::sendmsg, ::sendmmsg,  ::recvmsg,
};

std::atomic<const TVexSys*> VexSysTable{&VexSystemCalls};

const TVexSys* VexSetSys(const TVexSys* table) {
    return VexSysTable.exchange(table ? table : &VexSystemCalls, std::memory_order_acq_rel);
}
