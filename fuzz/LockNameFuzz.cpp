// The lock-file name of a serial device: always one plain file name, so the lock stays inside the lock
// directory whatever the device name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/VexSerialPort.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string device(reinterpret_cast<const char*>(data), size);
    const std::string name = VexLockFileName(device);
    const std::string what =
        "device '" + vexfuzz::Escaped(device) + "' gives '" + vexfuzz::Escaped(name) + "'";
    VEX_FUZZ_CHECK(!name.empty(), what);
    VEX_FUZZ_CHECK(name != "." && name != "..", what);
    VEX_FUZZ_CHECK(name.find('/') == std::string::npos, what);
    VEX_FUZZ_CHECK(name.find('\0') == std::string::npos, what);
    return 0;
}
