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

// A temporary HOME, XDG_CONFIG_HOME and system folder, removed at the end.
class TTempConfig {
public:
    TTempConfig() {
        char pattern[] = "/tmp/vexmon-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        Root = made;
        Home = Root / "home";
        Xdg = Root / "xdg";
        // Stands for /etc (VEXMON_ETC): what a package installed on this machine put in /etc/vexmon
        // must not change a test. Made only by a test that puts a file there.
        Etc = Root / "etc";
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
        return (Xdg / "vexmon").string() + ":" + Home.string() + "/.vexmon/config:" + (Etc / "vexmon").string();
    }
    void WriteProbe(const std::string& content) const {
        std::filesystem::create_directories(ProbeDir());
        std::ofstream(ProbePath(), std::ios::binary) << content;
    }

    std::filesystem::path Root, Home, Xdg, Etc;
    // Further NAME=value entries for the server's environment.
    std::vector<std::string> Environment;
};

} // namespace vextest
