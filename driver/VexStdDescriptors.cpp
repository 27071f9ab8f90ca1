#include "driver/VexStdDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/VexFd.h"

bool VexOpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and every lower one is open by now: the open gets fd itself.
        TVexFd opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
        if (!opened.Valid()) return false;
        if (opened.Get() == fd) {
            opened.Release(); // it is the standard descriptor now, and stays open
        } else {
            // Only if something else opened a descriptor meanwhile; dup2 puts it in place all the same.
            const int placed = ::dup2(opened.Get(), fd);
            opened.Reset();
            if (placed != fd) return false;
        }
    }
    return true;
}
