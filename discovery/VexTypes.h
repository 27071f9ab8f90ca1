#pragma once
#include <cstdint>
#include <string>

// Commands, echoes, replies and datagram payloads: counted 8-bit bytes of any value, 0 included.
using TVexBytes = std::string;
