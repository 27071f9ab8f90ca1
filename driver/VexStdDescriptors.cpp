#include "driver/VexStdDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool VexOpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and every lower one is open by now: the open gets fd itself.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            // Only if something else opened a descriptor meanwhile; dup2 puts it in place all the same.
            const int placed = ::dup2(opened, fd);
            ::close(opened);
            if (placed != fd) return false;
        }
    }
    return true;
}
