#pragma once
// tshark with a Wireshark configuration of the test's own, so that the dissector under test is the
// repository's (-X lua_script:) alone: a vexmon.lua installed on the machine (the package puts one in
// the global Lua plugin folder) would clash with it ("there cannot be two protocols with the same
// description"), and a user's own configuration could change what tshark prints.
#include "tests/VexTempConfig.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vextest {

// Where tshark loads global Lua plugins from, or empty when it cannot say.
inline std::string TsharkGlobalLuaFolder() {
    std::string out;
    if (FILE* pipe = ::popen("tshark -G folders 2>/dev/null", "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    const std::string key = "Global Lua Plugins:";
    const size_t at = out.find(key);
    if (at == std::string::npos) return {};
    size_t begin = out.find_first_not_of(" \t", at + key.size());
    size_t end = out.find('\n', at);
    if (begin == std::string::npos || begin >= end) return {};
    return out.substr(begin, end - begin);
}

// The start of a shell command that runs tshark so (its arguments follow). The personal folders are
// the test's (HOME, WIRESHARK_CONFIG_DIR). The global plugin folder is an empty one of the test's: an
// ordinary user names it with WIRESHARK_PLUGIN_DIR; root, for whom tshark ignores that variable, gets a
// mount namespace of its own with an empty tmpfs over the folder.
inline std::string PrivateTshark(const TTempConfig& dir) {
    const std::filesystem::path own = dir.Root / "wireshark";
    std::filesystem::create_directories(own / "home");
    std::filesystem::create_directories(own / "config");
    std::filesystem::create_directories(own / "plugins");
    std::string command = "env HOME='" + (own / "home").string() + "' WIRESHARK_CONFIG_DIR='" +
                          (own / "config").string() + "' WIRESHARK_PLUGIN_DIR='" + (own / "plugins").string() +
                          "' ";
    const std::string global = TsharkGlobalLuaFolder();
    if (::geteuid() == 0 && !global.empty() && std::filesystem::is_directory(global))
        command += "unshare --mount sh -c 'mount -t tmpfs vexmon-test \"$0\" && exec \"$@\"' '" + global + "' ";
    return command + "tshark";
}

} // namespace vextest
