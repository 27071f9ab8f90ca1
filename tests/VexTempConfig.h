#pragma once
// A test's own configuration folders, shared by the tests of every folder.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <vector>

namespace vextest {

// A temporary HOME and XDG_CONFIG_HOME, removed at the end.
class TTempConfig {
public:
    TTempConfig() {
        char pattern[] = "/tmp/vexmon-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        Root = made;
        Home = Root / "home";
        Xdg = Root / "xdg";
        std::filesystem::create_directories(Home);
        std::filesystem::create_directories(Xdg);
    }
    ~TTempConfig() {
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }
    TTempConfig(const TTempConfig&) = delete;
    TTempConfig& operator=(const TTempConfig&) = delete;

    std::filesystem::path ProbeDir() const { return Xdg / "vexmon"; }
    std::filesystem::path ProbePath() const { return ProbeDir() / "vexserve.prb"; }
    std::string SearchPath() const {
        return (Xdg / "vexmon").string() + ":" + Home.string() + "/.vexmon/config:/etc/vexmon";
    }
    void WriteProbe(const std::string& content) const {
        std::filesystem::create_directories(ProbeDir());
        std::ofstream(ProbePath(), std::ios::binary) << content;
    }

    std::filesystem::path Root, Home, Xdg;
    // Further NAME=value entries for the server's environment.
    std::vector<std::string> Environment;
};

} // namespace vextest
