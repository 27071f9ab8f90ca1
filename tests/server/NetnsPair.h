#pragma once
// Two network namespaces of the test's own, joined by a veth pair: the server's side holds 192.0.2.2 and
// 192.0.2.3 (and 2001:db8::2, 2001:db8::3), the client's 192.0.2.1 (and 2001:db8::1) and a route for
// multicast. Documentation addresses and the group
// exist only inside them, so nothing reaches a real network. Made and removed with ip(8).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vextest {

// Runs ip(8) with these arguments, its output dropped; whether it succeeded.
inline bool RunIp(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp("ip", argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TNetnsPair {
public:
    static constexpr const char* ServerAddress = "192.0.2.2";
    static constexpr const char* SecondAddress = "192.0.2.3";
    static constexpr const char* ClientAddress = "192.0.2.1";
    static constexpr const char* ServerAddress6 = "2001:db8::2";
    static constexpr const char* SecondAddress6 = "2001:db8::3";
    static constexpr const char* ClientAddress6 = "2001:db8::1";

    TNetnsPair() {
        static std::atomic<int> made{0};
        const std::string id = std::to_string(::getpid()) + "x" + std::to_string(made++);
        Server = "vexmon-s" + id;
        Client = "vexmon-c" + id;
        ServerLink = "vs" + id;
        ClientLink = "vc" + id;
        if (::geteuid() != 0) {
            Why = "network namespaces need root";
            return;
        }
        if (!RunIp({"netns", "add", Server})) {
            Why = "ip netns add failed (no ip(8), or no namespaces here)";
            return;
        }
        FMadeServer = true;
        FMadeClient = RunIp({"netns", "add", Client});
        if (!FMadeClient || !RunIp({"-n", Server, "link", "set", "lo", "up"}) ||
            !RunIp({"-n", Client, "link", "set", "lo", "up"}) || !MakeLink()) {
            Why = "could not set up the veth pair between the namespaces";
            return;
        }
        Ready = true;
    }
    ~TNetnsPair() {
        // The veth pair goes with its namespaces.
        if (FMadeClient) RunIp({"netns", "del", Client});
        if (FMadeServer) RunIp({"netns", "del", Server});
    }
    TNetnsPair(const TNetnsPair&) = delete;
    TNetnsPair& operator=(const TNetnsPair&) = delete;

    // The veth pair with its addresses, up, and the client's route for multicast.
    bool MakeLink() {
        const std::vector<std::vector<std::string>> steps = {
            {"-n", Server, "link", "add", ServerLink, "type", "veth", "peer", "name", ClientLink, "netns",
             Client},
            {"-n", Server, "addr", "add", std::string(ServerAddress) + "/24", "dev", ServerLink},
            {"-n", Server, "addr", "add", std::string(SecondAddress) + "/24", "dev", ServerLink},
            {"-n", Client, "addr", "add", std::string(ClientAddress) + "/24", "dev", ClientLink},
            // No duplicate address detection: the addresses are usable at once, not after a second.
            {"-n", Server, "addr", "add", std::string(ServerAddress6) + "/64", "dev", ServerLink, "nodad"},
            {"-n", Server, "addr", "add", std::string(SecondAddress6) + "/64", "dev", ServerLink, "nodad"},
            {"-n", Client, "addr", "add", std::string(ClientAddress6) + "/64", "dev", ClientLink, "nodad"},
            {"-n", Server, "link", "set", ServerLink, "up"},
            {"-n", Client, "link", "set", ClientLink, "up"},
            {"-n", Client, "route", "add", "224.0.0.0/4", "dev", ClientLink},
        };
        for (const auto& step : steps)
            if (!RunIp(step)) return false;
        return true;
    }
    // The server's end of the pair down or up (the client's stays up).
    bool SetServerLink(bool up) {
        return RunIp({"-n", Server, "link", "set", ServerLink, up ? "up" : "down"});
    }
    // Deletes the pair (both ends go) and makes it again, with the same names and addresses.
    bool RemakeLink() { return RunIp({"-n", Server, "link", "del", ServerLink}) && MakeLink(); }

    bool Ready = false;
    std::string Why;
    std::string Server, Client, ServerLink, ClientLink;

private:
    bool FMadeServer = false;
    bool FMadeClient = false;
};

// While it lives, the calling thread is in the named namespace: the sockets it makes and the processes
// it starts belong there. Back in the thread's own namespace at the end.
class TInNetns {
public:
    explicit TInNetns(const std::string& name) {
        FHome = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        Entered = FHome >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~TInNetns() {
        if (Entered && ::setns(FHome, CLONE_NEWNET) != 0) std::abort(); // the rest of the run would be wrong
        if (FHome >= 0) ::close(FHome);
    }
    TInNetns(const TInNetns&) = delete;
    TInNetns& operator=(const TInNetns&) = delete;

    bool Entered = false;

private:
    int FHome = -1;
};

// One network namespace of the test's own with only its loopback interface, up: whatever is sent there
// stays there. Made and removed with ip(8).
class TLoopbackNetns {
public:
    TLoopbackNetns() {
        static std::atomic<int> made{0};
        Name = "vexmon-l" + std::to_string(::getpid()) + "x" + std::to_string(made++);
        if (::geteuid() != 0) {
            Why = "network namespaces need root";
            return;
        }
        if (!RunIp({"netns", "add", Name})) {
            Why = "ip netns add failed (no ip(8), or no namespaces here)";
            return;
        }
        FMade = true;
        Ready = RunIp({"-n", Name, "link", "set", "lo", "up"});
        if (!Ready) Why = "could not bring the namespace's loopback interface up";
    }
    ~TLoopbackNetns() {
        if (FMade) RunIp({"netns", "del", Name});
    }
    TLoopbackNetns(const TLoopbackNetns&) = delete;
    TLoopbackNetns& operator=(const TLoopbackNetns&) = delete;

    bool Ready = false;
    std::string Why;
    std::string Name;

private:
    bool FMade = false;
};

// A hub namespace with a bridge (192.0.2.1, and the route for multicast) and Count namespaces of their
// own around it, each joined to the bridge by a veth pair and holding 192.0.2.(11 + i): several servers
// on the same port, each in its place, that the hub reaches through one group. Made and removed with ip(8).
class TNetnsStar {
public:
    static constexpr const char* HubAddress = "192.0.2.1";

    explicit TNetnsStar(int count) {
        static std::atomic<int> made{0};
        const std::string id = std::to_string(::getpid()) + "x" + std::to_string(made++);
        Hub = "vexmon-h" + id;
        const std::string bridge = "vb" + id;
        if (::geteuid() != 0) {
            Why = "network namespaces need root";
            return;
        }
        if (!RunIp({"netns", "add", Hub})) {
            Why = "ip netns add failed (no ip(8), or no namespaces here)";
            return;
        }
        FMade.push_back(Hub);
        // No snooping: the bridge hands every group datagram to each port, whoever has said he joined.
        std::vector<std::vector<std::string>> steps = {
            {"-n", Hub, "link", "set", "lo", "up"},
            {"-n", Hub, "link", "add", "name", bridge, "type", "bridge", "mcast_snooping", "0"},
            {"-n", Hub, "addr", "add", std::string(HubAddress) + "/24", "dev", bridge},
            {"-n", Hub, "link", "set", bridge, "up"},
            {"-n", Hub, "route", "add", "224.0.0.0/4", "dev", bridge},
        };
        for (int i = 0; i < count; ++i) {
            const std::string place = Hub + "s" + std::to_string(i);
            const std::string outer = "vh" + id + "a" + std::to_string(i);
            const std::string inner = "vh" + id + "b" + std::to_string(i);
            if (!RunIp({"netns", "add", place})) {
                Why = "ip netns add failed";
                return;
            }
            FMade.push_back(place);
            Places.push_back(place);
            Addresses.push_back("192.0.2." + std::to_string(11 + i));
            steps.push_back({"-n", place, "link", "set", "lo", "up"});
            steps.push_back(
                {"-n", Hub, "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", place});
            steps.push_back({"-n", Hub, "link", "set", outer, "master", bridge});
            steps.push_back({"-n", Hub, "link", "set", outer, "up"});
            steps.push_back({"-n", place, "addr", "add", Addresses.back() + "/24", "dev", inner});
            steps.push_back({"-n", place, "link", "set", inner, "up"});
        }
        for (const auto& step : steps) {
            if (!RunIp(step)) {
                Why = "could not set up the bridge between the namespaces";
                return;
            }
        }
        Ready = true;
    }
    ~TNetnsStar() {
        for (auto it = FMade.rbegin(); it != FMade.rend(); ++it)
            RunIp({"netns", "del", *it});
    }
    TNetnsStar(const TNetnsStar&) = delete;
    TNetnsStar& operator=(const TNetnsStar&) = delete;

    bool Ready = false;
    std::string Why;
    std::string Hub;
    std::vector<std::string> Places, Addresses;

private:
    std::vector<std::string> FMade;
};

// Skips the test, with the reason, when the namespaces could not be made.
#define VEX_NEED_NETNS(pair)                                                                                 \
    if (!(pair).Ready) GTEST_SKIP() << "skipped: " << (pair).Why

} // namespace vextest
