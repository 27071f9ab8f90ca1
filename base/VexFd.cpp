#include "base/VexFd.h"

#include <unistd.h>

void TVexFd::Reset(int fd) {
    if (FFd >= 0) ::close(FFd); // a close interrupted on Linux has still released the descriptor
    FFd = fd;
}
