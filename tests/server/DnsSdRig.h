#pragma once
// A DNS-SD world of the test's own: a network namespace with two veth pairs (192.0.2.2 on vd0,
// 198.51.100.2 on vd1), a private D-Bus system bus on a socket in a temporary folder, and an
// avahi-daemon inside the namespace that uses only that bus, a private configuration, and a mount
// namespace of its own (a tmpfs over /run for its pid file and socket, another over its static service
// folder), so the machine's own bus and responder are never touched and mDNS never leaves the namespace.
// Every process is stopped by its PID.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <iterator>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/VexChild.h"
#include "tests/VexTestWait.h"
#include "tests/VexToolRun.h"
#include "tests/server/NetnsPair.h"

namespace vextest {

// One line of "avahi-browse -rpt": a resolved service.
struct TBrowsed {
    std::string Interface, Name, Address;
    int Port = 0;
    std::vector<std::string> Txt;
};

// avahi-browse writes bytes of a name outside letters and digits as \DDD (decimal).
inline std::string UnescapedName(const std::string& text) {
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            name += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            name += text[i];
        }
    }
    return name;
}

inline std::vector<TBrowsed> ParseBrowse(const std::string& output) {
    std::vector<TBrowsed> found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("=;", 0) != 0) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        for (int i = 0; i < 9; ++i) {
            const size_t end = line.find(';', start);
            fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (fields.size() < 9) continue;
        TBrowsed entry{fields[1], UnescapedName(fields[3]), fields[7], std::atoi(fields[8].c_str()), {}};
        const std::string txt = start < line.size() ? line.substr(start) : "";
        for (size_t at = txt.find('"'); at != std::string::npos; at = txt.find('"', at)) {
            const size_t close = txt.find('"', at + 1);
            if (close == std::string::npos) break;
            entry.Txt.push_back(txt.substr(at + 1, close - at - 1));
            at = close + 1;
        }
        found.push_back(entry);
    }
    return found;
}

class TDnsSdRig {
public:
    static constexpr const char* FirstAddress = "192.0.2.2";
    static constexpr const char* SecondAddress = "198.51.100.2";
    static constexpr const char* PeerAddress = "192.0.2.1";

    // One namespace's bus and responder.
    struct THost {
        std::string Netns;
        std::filesystem::path Dir;
        std::string HostName, Interfaces;
        pid_t Bus = -1, Avahi = -1;
        int AvahiStarts = 0;
        std::string BusVariable() const { return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (Dir / "bus").string(); }
    };

    // withPeer: a second namespace, another machine on vd0's link (vp0, 192.0.2.1), with a bus and a
    // responder of its own; mDNS then crosses that link, as it would between two hosts.
    explicit TDnsSdRig(bool withPeer = false) {
        static int made = 0;
        const std::string id = std::to_string(::getpid()) + "x" + std::to_string(made++);
        FServer.Netns = Netns = "vexmon-d" + id;
        FServer.HostName = "vexmon-rig";
        FServer.Interfaces = "vd0,vd1";
        if (withPeer) {
            FPeer.Netns = "vexmon-q" + id;
            FPeer.HostName = "vexmon-peer";
            FPeer.Interfaces = "vp0";
        }
        if (::geteuid() != 0) {
            Why = "network and mount namespaces need root";
            return;
        }
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse",
                                 "/usr/bin/avahi-publish", "/usr/bin/unshare"})
            if (::access(tool, X_OK) != 0) {
                Why = std::string(tool) + " is not installed (scripts/setup installs it)";
                return;
            }
        char pattern[] = "/tmp/vexmon-dnssd-XXXXXX";
        if (!::mkdtemp(pattern)) {
            Why = "cannot make a folder under /tmp";
            return;
        }
        FRoot = pattern;
        FServer.Dir = Dir = FRoot / "server";
        FPeer.Dir = FRoot / "peer";
        if (!MakeNamespace(FServer) || (withPeer && !MakeNamespace(FPeer))) return;
        std::vector<std::vector<std::string>> steps = {
            {"-n", Netns, "link", "add", "vd0", "type", "veth", "peer", "name", "vp0"},
            {"-n", Netns, "link", "add", "vd1", "type", "veth", "peer", "name", "vp1"},
            {"-n", Netns, "addr", "add", std::string(FirstAddress) + "/24", "dev", "vd0"},
            {"-n", Netns, "addr", "add", std::string(SecondAddress) + "/24", "dev", "vd1"},
            {"-n", Netns, "link", "set", "vd0", "up"},
            {"-n", Netns, "link", "set", "vd1", "up"},
            {"-n", Netns, "link", "set", "vp1", "up"},
        };
        if (withPeer) {
            steps.push_back({"-n", Netns, "link", "set", "vp0", "netns", FPeer.Netns});
            steps.push_back({"-n", FPeer.Netns, "addr", "add", std::string(PeerAddress) + "/24", "dev", "vp0"});
            steps.push_back({"-n", FPeer.Netns, "link", "set", "vp0", "up"});
        } else {
            steps.push_back({"-n", Netns, "link", "set", "vp0", "up"});
        }
        for (const auto& step : steps)
            if (!RunIp(step)) {
                Why = "could not set up the interfaces of the namespaces";
                return;
            }
        if (!StartBus(FServer) || (withPeer && !StartBus(FPeer))) return;
        Ready = true;
    }
    ~TDnsSdRig() {
        // The last started first: the daemons before their buses.
        for (pid_t pid : std::vector<pid_t>(FChildren.rbegin(), FChildren.rend()))
            Stop(pid);
        for (const THost* host : {&FServer, &FPeer})
            if (host->Netns.size() && FMade.count(host->Netns)) RunIp({"netns", "del", host->Netns});
        std::error_code ignored;
        if (!FRoot.empty()) std::filesystem::remove_all(FRoot, ignored);
    }
    TDnsSdRig(const TDnsSdRig&) = delete;
    TDnsSdRig& operator=(const TDnsSdRig&) = delete;

    // The variable that points a program at the server's private bus.
    std::string BusVariable() const { return FServer.BusVariable(); }

    // Starts the server's daemon (or the peer's) and waits until it serves on the bus; false (and Why)
    // when it does not.
    bool StartAvahi() { return StartAvahi(FServer); }
    bool StartPeerAvahi() { return StartAvahi(FPeer); }
    void StopAvahi() { Stop(FServer.Avahi); }

    // A program of the machine (avahi-browse, avahi-publish) or of the build, run to its end inside the
    // server's namespace (or the peer's) on its private bus.
    TToolResult Run(const std::vector<std::string>& command, int timeoutMs = 15000) const {
        return Run(FServer, command, timeoutMs);
    }
    TToolResult RunOnPeer(const std::vector<std::string>& command, int timeoutMs = 15000) const {
        return Run(FPeer, command, timeoutMs);
    }
    // The resolved services of type that avahi-browse lists now, in the server's namespace or the peer's.
    std::vector<TBrowsed> Browse(const std::string& type = "_vexmon._udp", bool onPeer = false) const {
        return ParseBrowse(Run(onPeer ? FPeer : FServer, {"/usr/bin/avahi-browse", "-rpt", type}, 15000).Out);
    }
    // Asks until found says yes, for at most limit; the last answer.
    std::vector<TBrowsed> BrowseUntil(const std::function<bool(const std::vector<TBrowsed>&)>& found,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(8000),
                                      const std::string& type = "_vexmon._udp", bool onPeer = false) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<TBrowsed> last;
        do {
            last = Browse(type, onPeer);
            if (found(last)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return last;
    }
    // Starts a program in the server's namespace (or the peer's) and leaves it running (stopped by its
    // PID at the end, or by Stop).
    pid_t Spawn(const std::vector<std::string>& command, const std::filesystem::path& log, bool onPeer = false) {
        std::vector<std::string> words{"/usr/sbin/ip", "netns", "exec", onPeer ? FPeer.Netns : FServer.Netns};
        words.insert(words.end(), command.begin(), command.end());
        std::vector<char*> argv = VexExecList(words);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid > 0) FChildren.push_back(pid);
        return pid;
    }
    // avahi-publish of a service of type named name, on the peer's daemon or the server's.
    pid_t Publish(const std::string& name, const std::string& type, const std::string& port, bool onPeer) {
        const THost& host = onPeer ? FPeer : FServer;
        return Spawn({"/usr/bin/env", host.BusVariable(), "/usr/bin/avahi-publish", "-s", name, type, port},
                     host.Dir / ("publish-" + port + ".log"), onPeer);
    }
    void Stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        bool reaped = false;
        if (!VexWaitChildExit(pid, 5000, reaped)) VexKillChild(pid, reaped);
        std::erase(FChildren, pid);
        pid = -1;
    }

    bool Ready = false;
    std::string Why;
    // The server's namespace and folder.
    std::string Netns;
    std::filesystem::path Dir;

private:
    bool MakeNamespace(THost& host) {
        std::filesystem::create_directories(host.Dir);
        if (!RunIp({"netns", "add", host.Netns})) {
            Why = "ip netns add failed (no ip(8), or no namespaces here)";
            return false;
        }
        FMade.insert(host.Netns);
        if (!RunIp({"-n", host.Netns, "link", "set", "lo", "up"})) {
            Why = "could not set up the loopback interface of a namespace";
            return false;
        }
        return true;
    }
    bool StartBus(THost& host) {
        WriteConfigs(host);
        host.Bus = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + (host.Dir / "bus.conf").string(), "--nofork",
                          "--nopidfile"},
                         host.Dir / "dbus.log", &host == &FPeer);
        if (!VexWaitUntil([&] { return std::filesystem::exists(host.Dir / "bus"); }, std::chrono::seconds(5))) {
            Why = "the private dbus-daemon did not start";
            return false;
        }
        return true;
    }
    bool StartAvahi(THost& host) {
        const std::string log = (host.Dir / ("avahi" + std::to_string(host.AvahiStarts++) + ".log")).string();
        const std::string script =
            "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
            "{ [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } && "
            "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
            (host.Dir / "avahi.conf").string();
        host.Avahi = Spawn({"/usr/bin/env", host.BusVariable(), "/usr/bin/unshare", "--mount", "--propagation",
                            "private", "/bin/sh", "-c", script},
                           log, &host == &FPeer);
        const bool up = VexWaitUntil(
            [&] {
                std::ifstream in(log);
                const std::string text{std::istreambuf_iterator<char>(in), {}};
                return text.find("Server startup complete") != std::string::npos;
            },
            std::chrono::seconds(10));
        if (!up) Why = "avahi-daemon did not start (see " + log + ")";
        return up;
    }
    TToolResult Run(const THost& host, const std::vector<std::string>& command, int timeoutMs) const {
        std::vector<std::string> args{"netns", "exec", host.Netns, "/usr/bin/env", host.BusVariable()};
        args.insert(args.end(), command.begin(), command.end());
        return RunTool("ip", args, timeoutMs, std::nullopt, "/usr/sbin");
    }
    static void WriteConfigs(const THost& host) {
        std::ofstream(host.Dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
            << (host.Dir / "bus").string()
            << "</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
               "    <allow send_type=\"method_call\"/>\n    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
        std::ofstream(host.Dir / "avahi.conf")
            << "[server]\nhost-name=" << host.HostName << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
            << host.Interfaces
            << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }

    std::filesystem::path FRoot;
    THost FServer, FPeer;
    std::set<std::string> FMade; // the namespaces made, to remove
    std::vector<pid_t> FChildren;
};

#define VEX_NEED_DNSSD(rig)                                                                                  \
    if (!(rig).Ready) GTEST_SKIP() << "skipped: " << (rig).Why

} // namespace vextest
