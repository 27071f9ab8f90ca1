#pragma once
// Reads pcapng blocks back, checking the framing that every reader relies on: a block's length is given
// before and after it and is a multiple of four; options are code, length, value and padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

namespace vextest {

// What a reader of a file (tshark, capinfos) printed, standard output and error together, and its exit
// status.
struct TCommandResult {
    int Status = -1;
    std::string Output;
};

inline TCommandResult RunCommand(const std::string& command) {
    TCommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.Output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

template <class T> T Get(std::string_view bytes, size_t at) {
    T value{};
    if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

struct TPcapngBlock {
    uint32_t Type = 0;
    std::string Body; // between the leading length and the trailing one
};

// The whole blocks at the start of bytes; Rest says how many bytes follow the last whole one.
struct TPcapngFile {
    std::vector<TPcapngBlock> Blocks;
    size_t Rest = 0;
};

inline TPcapngFile ReadBlocks(std::string_view bytes) {
    TPcapngFile file;
    size_t at = 0;
    while (bytes.size() - at >= 12) {
        const auto length = Get<uint32_t>(bytes, at + 4);
        if (length < 12 || length % 4 != 0) {
            ADD_FAILURE() << "a block length of " << length << " at " << at;
            break;
        }
        if (length > bytes.size() - at) break;
        EXPECT_EQ(Get<uint32_t>(bytes, at + length - 4), length) << "trailing length at " << at;
        file.Blocks.push_back({Get<uint32_t>(bytes, at), std::string(bytes.substr(at + 8, length - 12))});
        at += length;
    }
    file.Rest = bytes.size() - at;
    return file;
}

inline std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

struct TPcapngOption {
    uint16_t Code = 0;
    std::string Value;
};

// The options from at to the end-of-options option (which must be last, or the options absent).
inline std::vector<TPcapngOption> ReadOptions(std::string_view body, size_t at) {
    std::vector<TPcapngOption> options;
    while (at < body.size()) {
        EXPECT_LE(at + 4, body.size());
        const auto code = Get<uint16_t>(body, at);
        const auto length = Get<uint16_t>(body, at + 2);
        if (code == 0) {
            EXPECT_EQ(length, 0);
            EXPECT_EQ(at + 4, body.size()) << "bytes after the end of the options";
            return options;
        }
        const size_t padded = (length + 3u) & ~3u;
        EXPECT_LE(at + 4 + padded, body.size());
        options.push_back({code, std::string(body.substr(at + 4, length))});
        at += 4 + padded;
    }
    return options;
}

inline const TPcapngOption* FindOption(const std::vector<TPcapngOption>& options, uint16_t code) {
    for (const auto& o : options)
        if (o.Code == code) return &o;
    return nullptr;
}

// An enhanced packet block taken apart.
struct TPcapngPacket {
    uint32_t Interface = 0;
    uint64_t TimeNs = 0;
    std::string Data;
    std::vector<TPcapngOption> Options;
    uint32_t Flags() const {
        const TPcapngOption* o = FindOption(Options, 2);
        return o && o->Value.size() == 4 ? Get<uint32_t>(o->Value, 0) : 0;
    }
    std::string Comment() const {
        const TPcapngOption* o = FindOption(Options, 1);
        return o ? o->Value : std::string();
    }
};

inline TPcapngPacket ReadPacket(const TPcapngBlock& block) {
    EXPECT_EQ(block.Type, 6u);
    TPcapngPacket p;
    const std::string_view body = block.Body;
    p.Interface = Get<uint32_t>(body, 0);
    p.TimeNs = (uint64_t{Get<uint32_t>(body, 4)} << 32) | Get<uint32_t>(body, 8);
    const auto captured = Get<uint32_t>(body, 12);
    EXPECT_EQ(Get<uint32_t>(body, 16), captured) << "original length";
    p.Data = std::string(body.substr(20, captured));
    p.Options = ReadOptions(body, 20 + ((captured + 3u) & ~3u));
    return p;
}

// The packets of a file, in order.
inline std::vector<TPcapngPacket> ReadPackets(const TPcapngFile& file) {
    std::vector<TPcapngPacket> packets;
    for (const auto& b : file.Blocks)
        if (b.Type == 6) packets.push_back(ReadPacket(b));
    return packets;
}

} // namespace vextest
