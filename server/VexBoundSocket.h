#pragma once
#include <cstdint>
#include <string>
#include <system_error>

#include "base/VexFd.h"

namespace VexServer {

// A non-blocking socket of type (SOCK_STREAM or SOCK_DGRAM) bound to port on bind: one address (IPv4 or
// IPv6), or all of them when bind is empty or "0.0.0.0": then one IPv6 socket that takes IPv4 as well,
// or an IPv4 one where the system has no IPv6. v6 tells which family the socket is of. A stream socket
// also listens. The system's error when it refuses.
std::error_code VexOpenBound(int type, const std::string& bind, uint16_t port, TVexFd& fd, bool& v6);
// The port a socket is bound to, 0 when unknown.
uint16_t VexBoundPort(int fd);

} // namespace VexServer
