// --dns-sd against a real avahi-daemon on a private bus in a namespace of the test's own, seen through
// avahi-browse and vexmon-query --browse: the records and their TXT, the TXT following the status, a
// daemon that restarts or is missing, a name that is taken, -b, and the RFC 2217 service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "base/VexFd.h"
#include "server/VexDnsSd.h"
#include "tests/server/DnsSdRig.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;
using std::chrono::milliseconds;

// vexmon-query takes the port in a UDP: address as four hex digits, while the server reports it in
// decimal: "4001" becomes "0FA1". std::stoul throws on an empty string, so callers check the port
// before they come here.
std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

// The order counts: ListedAs compares whole vectors, so these items must stand in the order in
// which the server publishes them, with holder= added last by ServingTxt.
const std::vector<std::string> SimulatedTxt = {"txtvers=1", "model=QM309203", "ident=SIMULATE",
                                               "link=NIL:QM309203:SIMULATE:ZEPHALON", "state=serving"};

// holder is "off" for a server started without -x; with -x it is "none" while nobody has the
// instrument and "held" while a client does.
std::vector<std::string> ServingTxt(const std::string& holder) {
    std::vector<std::string> txt = SimulatedTxt;
    txt.push_back("holder=" + holder);
    return txt;
}

// The entries of the service called name.
std::vector<TBrowsed> Named(const std::vector<TBrowsed>& all, const std::string& name) {
    // A service has one entry for each interface it is seen on, so a name published on vd0 and vd1
    // gives two entries here. The match is exact: "Bench #2" does not count as "Bench".
    std::vector<TBrowsed> named;
    for (const auto& entry : all)
        if (entry.Name == name) named.push_back(entry);
    return named;
}

// Whether name is listed on every one of interfaces with this TXT and port, and on no other.
bool ListedAs(const std::vector<TBrowsed>& all, const std::string& name, const std::vector<std::string>& interfaces,
              int port, const std::vector<std::string>& txt) {
    const auto named = Named(all, name);
    // The count catches an interface too few or too many: a name so far seen on vd0 alone gives 1
    // against the 2 expected, and a BrowseUntil that uses this as its condition goes on waiting.
    if (named.size() != interfaces.size()) return false;
    for (const auto& entry : named)
        if (std::find(interfaces.begin(), interfaces.end(), entry.Interface) == interfaces.end() ||
            entry.Port != port || entry.Txt != txt)
            return false;
    return true;
}

// Text for failure messages, one line per entry; an empty listing is spelled out so that the
// message is not blank.
std::string Listing(const std::vector<TBrowsed>& all) {
    std::string text;
    for (const auto& e : all) {
        text += e.Interface + " \"" + e.Name + "\" " + e.Address + ":" + std::to_string(e.Port);
        for (const auto& t : e.Txt)
            text += " " + t;
        text += "\n";
    }
    return text.empty() ? "(nothing)" : text;
}

// The threads of pid that wait with a deadline now (in poll, ppoll or a futex), as "TID syscall-line".
std::vector<std::string> WaitingWithADeadline(pid_t pid) {
    // Each thread's syscall file in /proc holds the number of the call it is blocked in, followed
    // by the arguments in hex. A thread that is running, or blocked outside a system call, has too
    // few words there and is passed over.
    std::vector<std::string> found;
    // With an error code the iterator of a process that has gone is simply empty, where the other
    // overload would throw.
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "syscall");
        std::string line;
        std::getline(in, line);
        std::istringstream words(line);
        long number = -1;
        std::string a1, a2, a3, a4;
        if (!(words >> number >> a1 >> a2 >> a3 >> a4)) continue; // running, or gone
        // The words carry a 0x prefix, which std::stoull accepts in base 16. For poll(fds, 2,
        // 3000) the third argument reads 0xbb8, which is 3000.
        const unsigned long long third = std::stoull(a3, nullptr, 16), fourth = std::stoull(a4, nullptr, 16);
        // poll takes its timeout as an int in the third argument, and -1 means no deadline. Only
        // the low 32 bits are compared, since the upper half of the register may or may not be
        // filled with ones. ppoll (third) and futex (fourth) take a pointer to the time instead,
        // null when there is none.
        const bool deadline = (number == SYS_poll && (third & 0xFFFFFFFFull) != 0xFFFFFFFFull) ||
                              (number == SYS_ppoll && third != 0) || (number == SYS_futex && fourth != 0);
        if (deadline) found.push_back(task.path().filename().string() + " " + line);
    }
    return found;
}

// What the --dns-sd tests share: the rig with its namespace and bus, and the server's
// configuration. A test starts avahi-daemon itself, because some need it late, twice or with
// something published first.
class DnsSdWorld : public ::testing::Test {
protected:
    explicit DnsSdWorld(bool withPeer) : Rig(withPeer) {}

    // A NIL: server inside the rig's namespace, on its private bus.
    std::unique_ptr<TServerProcess> StartServer(const std::vector<std::string>& args) {
        // A child process inherits the network namespace of the thread that starts it, so the
        // server has to be created while this object is alive.
        const TInNetns inside(Rig.Netns);
        EXPECT_TRUE(inside.Entered);
        // The bus variable goes into the server's environment only; the test process keeps its
        // own.
        return std::make_unique<TServerProcess>(args, Config, std::nullopt,
                                                std::vector<std::string>{Rig.BusVariable()});
    }
    // The server answers a client in the namespace.
    bool Serves(const std::string& address, const std::string& port) {
        // Asks through the real client from inside the namespace. The output must be the model and
        // a newline and nothing more, so a warning on standard output would fail it too.
        const auto result = Rig.Run({VEX_BIN_DIR "/vexmon-query", "UDP:" + address + ":" + Hex4(port)});
        return result.Status == 0 && result.Out == "QM309203\n";
    }

    TDnsSdRig Rig;
    TTempConfig Config;

    void SetUp() override {
        VEX_NEED_DNSSD(Rig);
        // The simulated device is the default. A test that wants another one rewrites the probe
        // file before it starts its server.
        Config.WriteProbe("NIL:\n");
    }
};

class DnsSd : public DnsSdWorld {
protected:
    DnsSd() : DnsSdWorld(false) {}
};

// With a second host on vd0's link.
class DnsSdPeer : public DnsSdWorld {
protected:
    DnsSdPeer() : DnsSdWorld(true) {}
};

TEST_F(DnsSd, PublishesOnEveryInterfaceAndTheTxtFollowsTheHolder) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    // A window long enough for a browse (about a second each) to see the hold.
    auto server = StartServer({"-v", "-p", "--dns-sd", "Bench A", "-x", "3"});
    // The port is known only once the server has bound it. The assertion after it matters, since
    // std::stoi would throw on an empty string.
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    const int number = std::stoi(port);
    // BrowseUntil returns a listing whether or not the condition was met, so the same condition is
    // asserted on the result, and a failure can show what was there instead.
    auto seen = Rig.BrowseUntil([&](const auto& all) {
        return ListedAs(all, "Bench A", {"vd0", "vd1"}, number, ServingTxt("none"));
    });
    ASSERT_TRUE(ListedAs(seen, "Bench A", {"vd0", "vd1"}, number, ServingTxt("none"))) << Listing(seen);
    for (const auto& entry : Named(seen, "Bench A"))
        EXPECT_EQ(entry.Address, entry.Interface == "vd0" ? TDnsSdRig::FirstAddress : TDnsSdRig::SecondAddress);
    EXPECT_TRUE(server->WaitForOutput("Server: DNS-SD: published \"Bench A\" (_vexmon._udp port " + port + ")"))
        << server->Output();

    // The lab tool's view, which sends nothing to the server.
    const auto listed = Rig.Run({VEX_BIN_DIR "/vexmon-query", "--browse"});
    EXPECT_EQ(listed.Status, 0) << listed.Err;
    // The text looked for runs from the name to the newline after the interface, so an additional
    // field or a changed order fails as well.
    for (const auto& [address, interface] : {std::pair{TDnsSdRig::FirstAddress, "vd0"},
                                             std::pair{TDnsSdRig::SecondAddress, "vd1"}})
        EXPECT_NE(listed.Out.find("name=\"Bench A\" address=" + std::string(address) + " port=" + port +
                                  " model=QM309203 ident=SIMULATE link=NIL:QM309203:SIMULATE:ZEPHALON "
                                  "state=serving holder=none interface=" + interface + "\n"),
                  std::string::npos)
            << listed.Out;
    // SIGUSR1 makes the server print its statistics. This has to come before the first sendto
    // below: a count of 0 shows that neither browsing tool sent the server a datagram.
    server->Signal(SIGUSR1);
    EXPECT_TRUE(server->WaitForOutput("Server: statistics datagrams_in=0 ")) << server->Output();

    // A client takes the instrument: "held" within a second; quiet for the window, "none" again; the same
    // client (its address and port) back after that, "held" again.
    const TInNetns inside(Rig.Netns);
    // A socket stays in the namespace it was created in, hence the TInNetns before it. The first
    // send gives it a source port, and using the one socket for both rounds keeps that port, which
    // makes the second round the same client.
    const TVexFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(number));
    ::inet_pton(AF_INET, TDnsSdRig::FirstAddress, &to.sin_addr);
    // The length is given as 2 because the literal's terminating zero must not be sent.
    const auto take = [&] {
        return ::sendto(sock.Get(), "\x01?", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 2;
    };
    // Builds the condition for one holder state. state is captured by value because the returned
    // lambda outlives the parameter; the other captures are locals of the test and live long
    // enough.
    const auto holder = [&](const std::string& state) {
        return [&, state](const auto& all) {
            return ListedAs(all, "Bench A", {"vd0", "vd1"}, number, ServingTxt(state));
        };
    };
    // The second round shows that a lapsed hold leaves nothing behind that would keep the next one
    // from being announced, even for the same client.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(take());
        const auto held = Clock::now();
        seen = Rig.BrowseUntil(holder("held"));
        EXPECT_TRUE(holder("held")(seen)) << "round " << round << ":\n" << Listing(seen);
        // The wait spans the rest of the 3 second window, so BrowseUntil's default limit must stay
        // well above that if -x is ever raised here.
        seen = Rig.BrowseUntil(holder("none"));
        EXPECT_TRUE(holder("none")(seen)) << "round " << round << ":\n" << Listing(seen);
        // The hold lasts its window from the datagram: the TXT cannot have said "none" before.
        EXPECT_GE(Clock::now() - held, milliseconds(3000));
    }
    // A new TXT record is no new publication: -v said it once.
    const std::string out = server->Output();
    // Equal first and last positions mean the line appears no more than once; the WaitForOutput
    // further up has shown that it appears at all.
    EXPECT_EQ(out.find("Server: DNS-SD: published"), out.rfind("Server: DNS-SD: published")) << out;
    // Once it has lapsed nothing is due: no thread of the server waits with a deadline.
    std::vector<std::string> waiting;
    // The condition stores its last finding in waiting, so on failure the list is not empty and
    // front() names a thread. It is polled because a timed wait may still be running out when the
    // TXT already says "none".
    EXPECT_TRUE(VexWaitUntil([&] { return (waiting = WaitingWithADeadline(server->Pid)).empty(); },
                             std::chrono::seconds(3)))
        << waiting.front();
}

TEST_F(DnsSd, TheTxtSaysLookingWhileTheDeviceIsSoughtAndServingOnceItIsFound) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    // Shortens the pauses between attempts to find the device. It must be set before StartServer,
    // as the environment is handed over when the process starts.
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=50,50");
    // A path that does not exist keeps the server looking for as long as the test wants.
    Config.WriteProbe("USB:" + (Config.Root / "absent").string() + "\n");
    auto server = StartServer({"-p", "-w", "--dns-sd", "Bench"});
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    // While no device is known the three keys that describe it are still published, with empty
    // values, so a browser sees the same six keys in either state.
    const std::vector<std::string> looking = {"txtvers=1", "model=", "ident=", "link=", "state=looking",
                                              "holder=off"};
    auto seen = Rig.BrowseUntil([&](const auto& all) { return ListedAs(all, "Bench", {"vd0", "vd1"}, std::stoi(port), looking); });
    ASSERT_TRUE(ListedAs(seen, "Bench", {"vd0", "vd1"}, std::stoi(port), looking)) << Listing(seen);

    // The probe file changes under the running server, which finds the device at a later attempt.
    // The port stays the same, so only the TXT differs in the next condition.
    Config.WriteProbe("NIL:\n");
    seen = Rig.BrowseUntil(
        [&](const auto& all) { return ListedAs(all, "Bench", {"vd0", "vd1"}, std::stoi(port), ServingTxt("off")); });
    EXPECT_TRUE(ListedAs(seen, "Bench", {"vd0", "vd1"}, std::stoi(port), ServingTxt("off"))) << Listing(seen);
}

TEST_F(DnsSd, PublishesAgainAfterTheDaemonRestarts) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    auto server = StartServer({"-v", "-p", "--dns-sd", "Bench"});
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    const auto listed = [&](const auto& all) { return ListedAs(all, "Bench", {"vd0", "vd1"}, std::stoi(port), ServingTxt("off")); };
    ASSERT_TRUE(listed(Rig.BrowseUntil(listed))) << server->Output();

    Rig.StopAvahi();
    // Waiting for this line makes sure the server has noticed the loss before the daemon is
    // started again; the request after it shows that serving does not depend on the daemon.
    EXPECT_TRUE(server->WaitForOutput("Server: DNS-SD: avahi-daemon went away; published again once it is back"))
        << server->Output();
    EXPECT_TRUE(Serves(TDnsSdRig::FirstAddress, port));
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    // Nothing is sent to the server between the restart and this browse: it has to notice the
    // daemon and publish by itself, under the old name and port.
    const auto seen = Rig.BrowseUntil(listed);
    EXPECT_TRUE(listed(seen)) << Listing(seen) << server->Output();
    EXPECT_TRUE(Serves(TDnsSdRig::FirstAddress, port));
    // An orderly stop withdraws the records (and, in a sanitizer build, finds nothing left over).
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0) << server->ErrorOutput();
    const auto gone = [](const auto& all) { return Named(all, "Bench").empty(); };
    const auto after = Rig.BrowseUntil(gone);
    EXPECT_TRUE(gone(after)) << Listing(after);
}

TEST_F(DnsSd, ATakenNameGivesWayToAnAlternativeSaidWithVerbose) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    // Port 9 tells this service from the server's own in the listings. It must be visible on both
    // interfaces before the server starts, or the server could get the name first.
    const pid_t other = Rig.Publish("Bench", "_vexmon._udp", "9", false);
    const auto theirs = [](const auto& all) { return Named(all, "Bench").size() == 2; };
    ASSERT_TRUE(theirs(Rig.BrowseUntil(theirs))) << "avahi-publish did not publish";

    auto server = StartServer({"-v", "-p", "--dns-sd", "Bench"});
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    const auto ours = [&](const auto& all) {
        return ListedAs(all, "Bench #2", {"vd0", "vd1"}, std::stoi(port), ServingTxt("off"));
    };
    const auto seen = Rig.BrowseUntil(ours);
    EXPECT_TRUE(ours(seen)) << Listing(seen);
    for (const auto& entry : Named(seen, "Bench"))
        EXPECT_EQ(entry.Port, 9); // the other one's record stays as it was
    EXPECT_TRUE(server->WaitForOutput("Server: DNS-SD: the name \"Bench\" is taken; publishing as \"Bench #2\""))
        << server->Output();
    pid_t stop = other;
    Rig.Stop(stop);
}

TEST_F(DnsSdPeer, AnotherHostFindsTheServerOverMdnsAndANameItHoldsIsGivenWay) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    ASSERT_TRUE(Rig.StartPeerAvahi()) << Rig.Why;
    // The last argument true puts the publisher on the second host, and in BrowseUntil it browses
    // from there. That host sees the link as vp0, and a service published without TXT compares
    // equal to an empty list.
    Rig.Publish("Bench", "_vexmon._udp", "9", true);
    const auto theirs = [](const auto& all) { return ListedAs(all, "Bench", {"vp0"}, 9, {}); };
    ASSERT_TRUE(theirs(Rig.BrowseUntil(theirs, milliseconds(8000), "_vexmon._udp", true)))
        << "avahi-publish did not publish on the peer";

    // The peer defends its name on the link: the server's probe loses, and it takes the next one.
    auto server = StartServer({"-v", "-p", "--dns-sd", "Bench"});
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    EXPECT_TRUE(server->WaitForOutput("Server: DNS-SD: the name \"Bench\" is taken; publishing as \"Bench #2\""))
        << server->Output();
    // Only vp0 is expected, because the peer shares vd0's link and not vd1's; the address it
    // resolves must therefore be the first one.
    const auto ours = [&](const auto& all) {
        return ListedAs(all, "Bench #2", {"vp0"}, std::stoi(port), ServingTxt("off"));
    };
    const auto seen = Rig.BrowseUntil(ours, milliseconds(8000), "_vexmon._udp", true);
    ASSERT_TRUE(ours(seen)) << Listing(seen);
    EXPECT_EQ(Named(seen, "Bench #2").at(0).Address, TDnsSdRig::FirstAddress);
    // The peer's own service is left as it was.
    EXPECT_TRUE(theirs(seen)) << Listing(seen);
}

TEST_F(DnsSd, BoundToOneAddressItPublishesOnThatInterfaceOnly) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    auto server = StartServer({"-p", "-b", TDnsSdRig::SecondAddress, "--dns-sd", "Bench"});
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    // ListedAs wants exactly one entry, so a record on vd0 as well would fail this.
    const auto listed = [&](const auto& all) { return ListedAs(all, "Bench", {"vd1"}, std::stoi(port), ServingTxt("off")); };
    const auto seen = Rig.BrowseUntil(listed);
    ASSERT_TRUE(listed(seen)) << Listing(seen);
    EXPECT_EQ(Named(seen, "Bench").at(0).Address, TDnsSdRig::SecondAddress);
}

TEST_F(DnsSd, WithoutADaemonOneLineAndItServesThenPublishesOnceTheDaemonComes) {
    auto server = StartServer({"-p", "--dns-sd"});
    const std::string port = server->BoundPort();
    ASSERT_FALSE(port.empty()) << server->Output();
    // Kept whole, newline included, because the end of the test measures positions in the output
    // against it.
    const std::string line = "Server: DNS-SD: no avahi-daemon is running; published once it starts\n";
    ASSERT_TRUE(server->WaitForOutput(line)) << server->Output();
    EXPECT_TRUE(Serves(TDnsSdRig::FirstAddress, port));
    const auto unasked = Rig.Run({VEX_BIN_DIR "/vexmon-query", "--browse"});
    // Status 1 means there was no daemon to ask; a browse that ran and found nothing ends with 3,
    // as the RFC 2217 test checks.
    EXPECT_EQ(unasked.Status, 1);
    EXPECT_NE(unasked.Err.find("vexmon-query: cannot browse DNS-SD: no avahi-daemon to ask ("), std::string::npos)
        << unasked.Err;
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    // Without a name: "vexmon on HOST", HOST the daemon's host name.
    const auto listed = [&](const auto& all) {
        return ListedAs(all, "vexmon on vexmon-rig", {"vd0", "vd1"}, std::stoi(port), ServingTxt("off"));
    };
    const auto seen = Rig.BrowseUntil(listed);
    EXPECT_TRUE(listed(seen)) << Listing(seen);
    // The one line, once, and nothing else about DNS-SD without -v.
    const std::string out = server->Output();
    // The first "DNS-SD" in the output must be the one inside the expected line, which stands 8
    // characters in, after "Server: ". If the line starts at 100, the first match has to be at
    // 108. The next check searches on from the end of the line and must find no other.
    EXPECT_EQ(out.find("DNS-SD"), out.find(line) + std::string("Server: ").size()) << out;
    EXPECT_EQ(out.find("DNS-SD", out.find(line) + line.size()), std::string::npos) << out;
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0) << server->ErrorOutput();
}

TEST_F(DnsSd, TheRfc2217EndpointIsPublishedWithItsSubtype) {
    ASSERT_TRUE(Rig.StartAvahi()) << Rig.Why;
    // The endpoint is the server's; what is published about it is this object's alone.
    VexServer::TVexStatistics statistics;
    // The values give the same TXT as a real NIL: server, so ServingTxt serves here too. The
    // exclusive object is left as constructed, which is published as holder=off.
    statistics.SetDevice("NIL:QM309203:SIMULATE:ZEPHALON", "QM309203", "SIMULATE");
    statistics.SetLink(VexServer::EVexLinkState::Serving);
    VexServer::TVexExclusive exclusive;
    // BusVariable gives NAME=value. The text is split at the first "=" only, since a bus address
    // can contain more of them. The variable is set in this process because the publishing object
    // runs in it, and before Start so that it is there when the bus is opened.
    const std::string bus = Rig.BusVariable();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.substr(bus.find('=') + 1).c_str(), 1);
    {
        VexServer::TVexDnsSd dnsSd(statistics, exclusive);
        // 16385 is the port published as _vexmon._udp, and the text "4001" the one published as
        // _rfc2217._tcp.
        dnsSd.Start({"Bench", "0.0.0.0", 16385, "4001", false});
        // The second form asks for the subtype and must lead to the same service, with the same
        // port and TXT.
        for (const char* type : {"_rfc2217._tcp", "_vexmon._sub._rfc2217._tcp"}) {
            const auto listed = [&](const auto& all) {
                return ListedAs(all, "Bench", {"vd0", "vd1"}, 4001, ServingTxt("off"));
            };
            const auto seen = Rig.BrowseUntil(listed, milliseconds(8000), type);
            EXPECT_TRUE(listed(seen)) << type << ":\n" << Listing(seen);
        }
        const auto udp = Rig.Browse();
        EXPECT_TRUE(ListedAs(udp, "Bench", {"vd0", "vd1"}, 16385, ServingTxt("off"))) << Listing(udp);
    }
    // Gone with the object.
    const auto gone = [](const auto& all) { return Named(all, "Bench").empty(); };
    const auto seen = Rig.BrowseUntil(gone, milliseconds(8000), "_rfc2217._tcp");
    EXPECT_TRUE(gone(seen)) << Listing(seen);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Nothing to find: nothing listed, and the status says so.
    const auto none = Rig.Run({VEX_BIN_DIR "/vexmon-query", "--browse", "-t", "3000"});
    EXPECT_EQ(none.Status, 3) << none.Err;
    EXPECT_EQ(none.Out, "");
}

// Needs no daemon and no root: what the command line takes, and a bus that is not there.
TEST(DnsSdOptions, ANameThatCannotBePublishedIsAnOptionError) {
    const TTempConfig config;
    config.WriteProbe("NIL:\n");
    // One name for each way to fail: no bytes; 64 bytes, one too many; a byte that never occurs in
    // UTF-8; and a two-byte overlong form of "/", which a check of lead and continuation bytes
    // alone would let through.
    for (const std::string& name : {std::string(), std::string(64, 'a'), std::string("bad\xff"),
                                    std::string("\xc0\xaf")}) {
        TServerProcess server({"-p", "--dns-sd", name}, config);
        EXPECT_EQ(server.WaitExit(), 2) << "\"" << name << "\"";
        EXPECT_NE(server.ErrorOutput().find("needs a DNS-SD name of 1 to 63 bytes of UTF-8"), std::string::npos)
            << server.ErrorOutput();
    }
}

TEST(DnsSdOptions, WithoutABusOneLineAndTheServerServes) {
    const TTempConfig config;
    config.WriteProbe("NIL:\n");
    // The 63 byte name is the longest allowed, so it must pass the option check. The bus address
    // points at a socket path that does not exist in the temporary directory, so connecting fails.
    TServerProcess server({"-p", "-b", "127.0.0.1", "--dns-sd", std::string(63, 'n')}, config, std::nullopt,
                          {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (config.Root / "no-bus").string()});
    const std::string port = server.BoundPort();
    ASSERT_FALSE(port.empty()) << server.Output();
    EXPECT_TRUE(server.WaitForOutput("Server: DNS-SD: not published: no avahi-daemon to reach (")) << server.Output();
    const auto answer = RunTool("vexmon-query", {"UDP:127.0.0.1:" + Hex4(port)});
    EXPECT_EQ(answer.Out, "QM309203\n") << answer.Err;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0) << server.ErrorOutput();
}

TEST(DnsSdNames, TheDefaultNameIsCutOnACharacterBoundary) {
    using VexServer::TVexDnsSd;
    EXPECT_EQ(TVexDnsSd::DefaultName("lab7"), "vexmon on lab7");
    // "vexmon on " is 10 bytes, and with 52 more the accented letter takes bytes 63 and 64. A
    // plain cut at 63 would leave half of it, so the whole letter goes and 62 bytes remain.
    const std::string longHost = std::string(52, 'h') + "\xc3\xa9" + "xyz"; // "é" across byte 63
    const std::string cut = TVexDnsSd::DefaultName(longHost);
    EXPECT_EQ(cut, "vexmon on " + std::string(52, 'h'));
    EXPECT_TRUE(TVexDnsSd::ValidName(cut));
    // Ten and 60 bytes make 70, so this host name is cut as well, and the result must still be a
    // valid name.
    EXPECT_TRUE(TVexDnsSd::ValidName(TVexDnsSd::DefaultName(std::string(60, 'h'))));
}

TEST(DnsSdRecord, ALongLinkNameIsCutToWhatOneItemHolds) {
    VexServer::TVexStatistics statistics;
    // 22 bytes and 300 make a path of 322, or 327 with "link=". A TXT item has a single length
    // byte and so holds at most 255, which leaves 250 bytes of the path.
    const std::string path = "USB:/dev/serial/by-id/" + std::string(300, 'p');
    statistics.SetDevice(path, "QM309203", "AB12CD34");
    const VexServer::TVexExclusive exclusive;
    // Items needs no Start, so the record can be checked without a bus or a daemon.
    const auto items = VexServer::TVexDnsSd(statistics, exclusive).Items();
    // An assertion that stops the test, because the lines after it index into the vector.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[3], ("link=" + path).substr(0, 255));
    EXPECT_EQ(items[2], "ident=AB12CD34");
}

} // namespace
