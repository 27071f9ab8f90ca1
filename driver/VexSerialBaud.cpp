// termios2 lives in the kernel's own headers, which clash with <termios.h>: this file must include neither
// <termios.h> nor anything that pulls it in.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

#include "driver/VexSerialPort.h"

std::error_code VexSetSerialBaud(int fd, uint32_t baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return VexLastSystemError();
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return VexLastSystemError();
    return {};
}

std::error_code VexGetSerialBaud(int fd, uint32_t& baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return VexLastSystemError();
    baud = tio.c_ospeed;
    return {};
}
