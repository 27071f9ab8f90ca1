// The server's TCP, RFC 2217 and observe ports, through the clients that labs use: pyserial, labgrid,
// socat, vexmon-query --observe, and plain sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>

#include "server/VexBoundSocket.h"
#include "tests/VexToolRun.h"
#include "tests/server/ObserveClient.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/TcpRead.h"

namespace vextest {
namespace {

// Runs a server on the null transport with its endpoints on ports the system picks, learns those
// ports from the start-up lines, and talks to them with raw sockets, Python scripts and
// command-line tools. The usual exchange is a "?" that comes back as "?\r" and is followed by
// "QM309203\r". Who connects first decides who holds the instrument, so tests with several clients
// wait for a log line or a first answer before the next one acts. Tests that need an optional
// program or module skip themselves when it is absent.
const std::string Python = "/usr/bin/python3";

// Tries the import in a separate interpreter: a module that cannot be loaded makes it exit with a
// non-zero status.
bool PythonHas(const std::string& module) {
    return RunTool("python3", {"-c", "import " + module}, 20000, std::nullopt, "/usr/bin").Status == 0;
}

// The port of "Server: NAME N" in the server's start-up lines; 0 when there is none.
uint16_t EndpointPort(TServerProcess& server, const std::string& name) {
    // The trailing space ends the name and puts the first digit right behind the match, so
    // "Server: observe port 40123" gives 40123.
    const std::string line = "Server: " + name + " ";
    const std::string& text = server.Output();
    const size_t at = text.find(line);
    if (at == std::string::npos) return 0;
    uint32_t port = 0;
    for (size_t i = at + line.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    // A number too large for a port counts as not found; a bare cast would turn 70000 into 4464.
    return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// The address has to parse, because the result is used without a check. A connection that cannot
// be made gives an invalid descriptor, which callers test with Valid().
TVexFd ConnectTcp(uint16_t port, const std::string& address = "127.0.0.1") {
    // An IPv6 address needs brackets to keep its own colons apart from the one before the port:
    // "::1" and 5000 become "[::1]:5000".
    const auto endpoint = ::TVexEndpoint::Parse(address.find(':') != std::string::npos
                                                     ? "[" + address + "]:" + std::to_string(port)
                                                     : address + ":" + std::to_string(port));
    sockaddr_storage to{};
    const socklen_t size = endpoint->ToSystem(to);
    TVexFd fd(::socket(endpoint->Address().SystemFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), size) != 0) return TVexFd();
    return fd;
}

// What the connection gets until it holds text, the server closes it, or timeoutMs passes.
std::string ReadUntil(const TVexFd& fd, const std::string& text, int timeoutMs = 5000, bool* closed = nullptr) {
    return ReadTcp(
        fd, [&text](const std::string& got) { return got.find(text) != std::string::npos; }, timeoutMs, closed);
}

void SendTcp(const TVexFd& fd, const std::string& bytes) {
    // With MSG_NOSIGNAL a connection the server has already closed shows up as a failed assertion
    // here; a SIGPIPE would end the whole test program. The assertion leaves this helper, not the
    // test that called it.
    ASSERT_EQ(::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

class ServerEndpoints : public TVerboseServerTest {
protected:
    void StartAll(std::vector<std::string> more = {}) {
        Config.WriteProbe("NIL:\n");
        // Port 0 lets the system choose free ports, so tests do not collide with each other or
        // with services on the machine.
        std::vector<std::string> options = {"--tcp", "0", "--rfc2217", "0", "--observe", "0"};
        options.insert(options.end(), more.begin(), more.end());
        Start(options);
        Tcp = EndpointPort(*Server, "TCP endpoint on port");
        Rfc2217 = EndpointPort(*Server, "RFC 2217 endpoint on port");
        Observe = EndpointPort(*Server, "observe port");
        // Zero is EndpointPort's answer for a missing start-up line, so a server that did not
        // announce an endpoint is caught here, with its output shown.
        ASSERT_NE(Tcp, 0) << Server->Output();
        ASSERT_NE(Rfc2217, 0) << Server->Output();
        ASSERT_NE(Observe, 0) << Server->Output();
    }
    uint16_t Tcp = 0, Rfc2217 = 0, Observe = 0;
};

TEST_F(ServerEndpoints, PyserialOpensTheRfc2217PortAndReadsTheModelIdentifier) {
    if (!PythonHas("serial")) GTEST_SKIP() << "python3-serial is not installed";
    StartAll();
    // Opened twice, at pyserial's own default of 9600 baud: answered as asked, said once.
    const std::string script = "import serial, sys, time\n"
                               "for _ in range(2):\n"
                               "    s = serial.serial_for_url('rfc2217://127.0.0.1:" +
                               std::to_string(Rfc2217) +
                               "', timeout=0.2)\n"
                               "    s.write(b'?')\n"
                               "    got, end = b'', time.time() + 5\n"
                               "    while b'QM309203\\r' not in got and time.time() < end:\n"
                               "        got += s.read(64)\n"
                               "    print(repr(got), s.baudrate, s.cts, s.dsr, s.cd)\n"
                               "    s.close()\n";
    const TToolResult run = RunTool("python3", {"-c", script}, 30000, std::nullopt, "/usr/bin");
    ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
    // The script prints with repr, so the carriage returns appear as the two characters "\r". The
    // three True values are the CTS, DSR and CD lines as pyserial sees them.
    EXPECT_EQ(run.Out, "b'?\\rQM309203\\r' 9600 True True True\nb'?\\rQM309203\\r' 9600 True True True\n")
        << run.Err;
    ASSERT_TRUE(Server->WaitForOutput("let the instrument go")) << Server->Output();
    const std::string said = "the line keeps the settings of its link specification";
    const std::string& out = Server->Output();
    ASSERT_NE(out.find(said), std::string::npos) << out;
    // Searches again from one past the first hit. The assertion above has to come first: without a
    // hit, npos + 1 wraps to 0 and the search would start over from the beginning.
    EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << out;
}

TEST_F(ServerEndpoints, LabgridsSerialDriverOnANetworkSerialPortReadsTheModelIdentifier) {
    if (!PythonHas("labgrid")) GTEST_SKIP() << "python3-labgrid is not installed";
    StartAll();
    const std::string environment = (Config.Root / "lab.yaml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(environment) << "targets:\n"
                                  "  main:\n"
                                  "    resources:\n"
                                  "      NetworkSerialPort:\n"
                                  "        host: 127.0.0.1\n"
                                  "        port: "
                               << Rfc2217
                               << "\n"
                                  "        speed: 115200\n"
                                  "        protocol: rfc2217\n"
                                  "    drivers:\n"
                                  "      SerialDriver: {}\n";
    // An exception from a read does not end the script: the loop asks again until the answer is
    // complete or five seconds have passed.
    const std::string script = "import sys, time\n"
                               "from labgrid import Environment\n"
                               "target = Environment(sys.argv[1]).get_target('main')\n"
                               "serial = target.get_driver('SerialDriver')\n"
                               "target.activate(serial)\n"
                               "serial.write(b'?')\n"
                               "got, end = b'', time.time() + 5\n"
                               "while b'QM309203\\r' not in got and time.time() < end:\n"
                               "    try:\n"
                               "        got += serial.read(size=64, timeout=0.2)\n"
                               "    except Exception:\n"
                               "        pass\n"
                               "print(repr(got))\n"
                               "target.deactivate(serial)\n";
    const TToolResult run = RunTool("python3", {"-c", script, environment}, 60000, std::nullopt, "/usr/bin");
    ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "b'?\\rQM309203\\r'\n") << run.Err;
}

TEST_F(ServerEndpoints, SocatOnTheTcpPortGetsTheRawBytes) {
    if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    StartAll();
    // The sleep keeps socat's input open while the answer comes back; after end of input socat
    // waits just another half second.
    const TToolResult run = RunTool(
        "bash", {"-c", "(printf '?'; sleep 1) | socat -t 0.5 - TCP:127.0.0.1:" + std::to_string(Tcp)}, 20000,
        std::nullopt, "/bin");
    ASSERT_EQ(run.Status, 0) << run.Err;
    // An exact comparison, so Telnet negotiation on this port would fail the test.
    EXPECT_EQ(run.Out, "?\rQM309203\r");
}

TEST_F(ServerEndpoints, ATcpHolderShutsUdpClientsOutAndLaterConnectionsOnlyWatch) {
    StartAll();
    TClient udp(Port);
    // Shows that UDP requests are answered before the TCP client arrives, so the silence later
    // comes from its hold.
    ASSERT_TRUE(WaitUntilServing(udp));
    {
        const TVexFd holder = ConnectTcp(Tcp);
        // The hold must be logged before the second connection is made, or the two could swap
        // roles.
        ASSERT_TRUE(Server->WaitForOutput("holds the instrument")) << Server->Output();
        const TVexFd watcher = ConnectTcp(Rfc2217);
        ASSERT_TRUE(Server->WaitForOutput("observes")) << Server->Output();
        // Refused, as under -x: nothing reaches the device, and the holder's answers are not the UDP
        // client's either.
        udp.Send(std::string("\x01?", 2));
        EXPECT_EQ(udp.Receive(300), std::nullopt);
        SendTcp(watcher, "?");
        SendTcp(holder, "?");
        EXPECT_EQ(ReadUntil(holder, "QM309203\r"), "?\rQM309203\r");
        // Searched for, not compared whole, since an RFC 2217 stream may carry Telnet negotiation
        // around the data.
        EXPECT_NE(ReadUntil(watcher, "QM309203\r").find("?\rQM309203\r"), std::string::npos);
        EXPECT_EQ(udp.Receive(300), std::nullopt);
        // The statistics name the holder and count the refused request.
        Server->Signal(SIGUSR1);
        ASSERT_TRUE(Server->WaitForOutput("holder=tcp:127.0.0.1:")) << Server->Output();
        // The space after the 1 keeps counts such as 10 or 12 from matching.
        EXPECT_NE(Server->Output().find("dropped_exclusive=1 "), std::string::npos) << Server->Output();
    }
    ASSERT_TRUE(Server->WaitForOutput("TCP client 127.0.0.1")) << Server->Output();
    // Once the holder has gone the UDP rule is as before.
    EXPECT_TRUE(WaitUntilServing(udp));
}

TEST_F(ServerEndpoints, TheTcpPortsServeIPv6) {
    StartAll();
    const TVexFd v6 = ConnectTcp(Tcp, "::1");
    if (!v6.Valid()) GTEST_SKIP() << "no IPv6 loopback here";
    SendTcp(v6, "?");
    EXPECT_EQ(ReadUntil(v6, "QM309203\r"), "?\rQM309203\r");
}

TEST_F(ServerEndpoints, TheAccessListClosesTcpClientsOutsideIt) {
    StartAll({"-a", "192.0.2.0/24"});
    const TVexFd refused = ConnectTcp(Tcp);
    // The connection itself succeeds, because the system completes the handshake; the refusal
    // shows as a close afterwards.
    ASSERT_TRUE(refused.Valid());
    bool closed = false;
    // The text is one that is not expected to come, so the read runs until the server closes or
    // three seconds pass, and the flag tells the two apart.
    EXPECT_EQ(ReadUntil(refused, "never", 3000, &closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(ServerEndpoints, AnObserverGetsTheHoldersRepliesAndTakesNothingFromIt) {
    StartAll();
    TClient holder(Port);
    ASSERT_TRUE(WaitUntilServing(holder));
    TObserver observer(Observe);
    // The subscription is confirmed before the holder sends, so that the copies start with the
    // first reply.
    ASSERT_EQ(observer.Subscribe(), std::optional<uint8_t>(0));
    holder.Send(std::string("\x05?", 2));
    // Eleven bytes are the whole answer: two for "?\r" and nine for "QM309203\r".
    const std::vector<TReply> replies = holder.Collect(11);
    ASSERT_EQ(Joined(replies), "?\rQM309203\r");
    // The same datagrams, header and all.
    for (const TReply& r : replies) {
        const auto copy = observer.Receive();
        ASSERT_TRUE(copy.has_value());
        // Rebuilds the four bytes in front of the data: two identifier bytes, the tag and the
        // sequence number. Copies are expected in the order of the holder's replies.
        const std::string head{static_cast<char>(r.Id0), static_cast<char>(r.Id1), static_cast<char>(r.Tag),
                               static_cast<char>(r.Sequence)};
        EXPECT_EQ(*copy, head + r.Data);
    }
    // A keep-alive from the observer does not move the holder's replies.
    EXPECT_EQ(observer.KeepAlive(), std::optional<uint8_t>(0));
    holder.Send(std::string("\x06?", 2));
    EXPECT_EQ(Joined(holder.Collect(11)), "?\rQM309203\r");
}

TEST_F(ServerEndpoints, VexmonQueryObservesUntilItsTimeIsUp) {
    StartAll();
    TClient holder(Port);
    ASSERT_TRUE(WaitUntilServing(holder));
    // RunTool returns when the tool has ended, so it runs on a thread of its own while this one
    // plays the holder. If an assertion leaves the test early, the future's destructor still waits
    // for that thread.
    auto watching = std::async(std::launch::async, [&] {
        return RunTool("vexmon-query", {"-v", "--observe", "127.0.0.1:" + std::to_string(Observe), "-t", "2500"});
    });
    // A request sent before the subscription would be answered without the tool seeing it.
    ASSERT_TRUE(Server->WaitForOutput("subscribed")) << Server->Output();
    holder.Send(std::string("\x05?", 2));
    EXPECT_EQ(Joined(holder.Collect(11)), "?\rQM309203\r");
    const TToolResult run = watching.get();
    EXPECT_EQ(run.Status, 0) << run.Err;
    // The tool prints each carriage return as a line end, so "?\r" becomes "?\n".
    EXPECT_EQ(run.Out, "?\nQM309203\n") << run.Err;
    EXPECT_TRUE(Server->WaitForOutput("left")) << Server->Output();
}

TEST_F(ServerEndpoints, VexmonQueryWithoutAnObservePortSaysSo) {
    // A closed UDP port, on the loopback address: refused at once, asked again until -t ends. A name
    // is looked up (localhost from the hosts file, no name server asked), its IPv4 address preferred.
    for (const char* target : {"127.0.0.1:9", "localhost:9"}) {
        SCOPED_TRACE(target);
        const TToolResult run = RunTool("vexmon-query", {"--observe", target, "-t", "500"});
        EXPECT_EQ(run.Status, 3);
        // The message names the numeric address for both targets, which shows what localhost was
        // resolved to.
        EXPECT_NE(run.Err.find("no answer from the observe port 127.0.0.1:9"), std::string::npos) << run.Err;
    }
}

TEST_F(ServerEndpoints, AnEndpointThatCannotBeBoundFailsTheStart) {
    Config.WriteProbe("NIL:\n");
    // Taken by another socket: this one.
    TVexFd taken;
    bool v6 = false;
    // The socket stays open until the test ends, so the port is still occupied when the server
    // tries to bind it.
    ASSERT_EQ(VexServer::VexOpenBound(SOCK_STREAM, "", 0, taken, v6), std::error_code());
    const std::string port = std::to_string(VexServer::VexBoundPort(taken.Get()));
    // Built directly, not through StartAll, because this server is expected to exit with status 1
    // and has no ports to announce.
    TServerProcess server({"-p", "--rfc2217", port}, Config);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
    EXPECT_NE(server.ErrorOutput().find("cannot open the RFC 2217 port " + port), std::string::npos)
        << server.ErrorOutput();
}

} // namespace
} // namespace vextest
