// termios2 lives in the kernel's own headers, which clash with <termios.h>: this file must include neither
// <termios.h> nor anything that pulls it in.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

#include "driver/VexSerialPort.h"

int VexSetSerialBaud(int fd, uint32_t baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

int VexGetSerialBaud(int fd, uint32_t& baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    baud = tio.c_ospeed;
    return 0;
}
