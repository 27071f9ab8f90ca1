#pragma once
// What every benchmark of bench/server gives the server it starts: a configuration root of its own, an
// environment that points there, and the port the server chose, read from what it says.
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

extern char** environ;

namespace vexbench {

// A configuration root of its own with the given probe file; removed at the end.
class TConfig {
public:
    explicit TConfig(const std::string& probe = "NIL:") {
        char pattern[] = "/tmp/vexmon-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        Root = pattern;
        std::filesystem::create_directories(Root / "home");
        std::filesystem::create_directories(Root / "xdg" / "vexmon");
        std::ofstream(Root / "xdg" / "vexmon" / "vexserve.prb") << probe << "\n";
    }
    ~TConfig() {
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;

    std::filesystem::path Root;
};

// This process's environment with HOME and XDG_CONFIG_HOME in config's root. The inherited ones are
// left out, not just followed by these: getenv takes the first of two.
inline std::vector<std::string> ChildEnvironment(const TConfig& config) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("HOME=" + (config.Root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (config.Root / "xdg").string());
    return env;
}

// The decimal number after the first `from` that follows `start` in text; 0 when there is none.
inline uint16_t NumberAfter(const std::string& text, const std::string& start, const std::string& from) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return 0;
    const size_t digits = text.find(from, at + start.size());
    if (digits == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(text.c_str() + digits + from.size()));
}

// The UDP port a verbose server started with "-p 0" says it opened ("Server: opened UDP socket on
// "HOST" port N"); 0 when it has not said so yet. Taken from the server itself, so no other program can
// take the port between its choice and its use.
inline uint16_t SaidUdpPort(const std::string& text) {
    return NumberAfter(text, "opened UDP socket on \"", "\" port ");
}

} // namespace vexbench
