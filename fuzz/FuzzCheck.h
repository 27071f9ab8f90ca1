#pragma once
// What the fuzz targets share: a property check that aborts, so that libFuzzer keeps the input that
// broke it, and a printable form of the input for the report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexfuzz {

// Bytes as C-style text: printable ASCII as it is, everything else as \xNN.
inline std::string Escaped(const std::string& bytes, size_t limit = 512) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

[[noreturn]] inline void Fail(const char* condition, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n  %s\n", file, line, condition, detail.c_str());
    std::abort();
}

} // namespace vexfuzz

// detail is only built when the check fails.
#define VEX_FUZZ_CHECK(condition, detail)                                                                    \
    do {                                                                                                     \
        if (!(condition)) vexfuzz::Fail(#condition, __FILE__, __LINE__, (detail));                           \
    } while (false)
