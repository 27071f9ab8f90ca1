// The server's --trace file, decoded by tshark with the dissector: a session over each kind of link, a
// server killed in the middle of its traffic, and a trace file that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "tests/driver/PcapngRead.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::string Listening = "press <ENTER> to terminate";

std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// One decoded record of a trace, as the dissector shows it.
struct TRecord {
    enum TKind { Request, Reply, Write, Read, Other } Kind = Other;
    bool Continues = false;
    std::string Bytes; // the command, the reply's device output, or the device bytes
    uint16_t SourcePort = 0, DestinationPort = 0;
};

struct TDecoded {
    int Status = -1;
    std::string Errors;
    std::vector<TRecord> Records;
    size_t Count(TRecord::TKind kind) const {
        size_t n = 0;
        for (const auto& r : Records)
            n += r.Kind == kind;
        return n;
    }
    std::string Joined(TRecord::TKind kind) const {
        std::string all;
        for (const auto& r : Records)
            if (r.Kind == kind) all += r.Bytes;
        return all;
    }
};

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator))
        fields.push_back(field);
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// tshark with the dissector, no port given: the trace's own interfaces tell the protocol and the direction.
TDecoded Decode(const std::string& path, const TTempConfig& dir) {
    const std::string errPath = (dir.Root / "tshark.err").string();
    const std::string command = "tshark -n -r " + path + " -X lua_script:" VEX_SOURCE_DIR
                                "/wireshark/vexmon.lua -T fields -E separator='|' -e vexmon.reply"
                                " -e vexmon.continues -e vexmon.command -e vexmon.data -e vexdev.direction"
                                " -e vexdev.data -e udp.srcport -e udp.dstport 2>" + errPath;
    TDecoded decoded;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return decoded;
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    decoded.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    decoded.Errors = FileBytes(errPath);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto f = Split(line, '|');
        EXPECT_EQ(f.size(), 8u) << line.substr(0, 200);
        if (f.size() != 8) continue;
        TRecord r;
        if (f[0] == "0") r = {TRecord::Request, false, FromHex(f[2])};
        if (f[0] == "1") r = {TRecord::Reply, f[1] == "1", FromHex(f[3])};
        if (f[4] == "2") r = {TRecord::Write, false, FromHex(f[5])};
        if (f[4] == "1") r = {TRecord::Read, false, FromHex(f[5])};
        if (!f[6].empty()) r.SourcePort = static_cast<uint16_t>(std::stoul(f[6]));
        if (!f[7].empty()) r.DestinationPort = static_cast<uint16_t>(std::stoul(f[7]));
        decoded.Records.push_back(r);
    }
    return decoded;
}

// What holds for any stretch of a trace from its start: every device write follows a request, replies
// carry only what the device has sent by then and in its order, and a reply continues a block exactly
// when a reply came before it with no request in between.
void ExpectConsistent(const TDecoded& d) {
    size_t requests = 0, writes = 0;
    std::string read, replied;
    bool afterReply = false;
    for (size_t i = 0; i < d.Records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const TRecord& r = d.Records[i];
        switch (r.Kind) {
        case TRecord::Request:
            ++requests;
            afterReply = false;
            break;
        case TRecord::Write:
            ++writes;
            EXPECT_LE(writes, requests);
            break;
        case TRecord::Read: read += r.Bytes; break;
        case TRecord::Reply:
            replied += r.Bytes;
            EXPECT_LE(r.Bytes.size(), 64u);
            EXPECT_EQ(r.Continues, afterReply);
            afterReply = true;
            break;
        case TRecord::Other: ADD_FAILURE() << "a record the dissector did not take"; break;
        }
    }
    EXPECT_EQ(read.compare(0, replied.size(), replied), 0) << "replies that the device did not send";
}

struct TLinkCase {
    const char* Name;
    // The device's output for "?" comes in one read and "A" in two (the simulator hands 64 KiB at a
    // time); 0 where the transport cuts it as it arrives.
    size_t Reads;
};

void PrintTo(const TLinkCase& c, std::ostream* out) {
    *out << c.Name;
}

class ServerTrace : public ::testing::TestWithParam<TLinkCase> {};

// A session of a "?" round trip and an "A" block: the trace holds both requests, the two commands as
// written to the device, everything the device sent, and each reply, in order.
TEST_P(ServerTrace, SessionDecodesIntoRequestsRepliesAndDeviceBytes) {
    const std::string kind = GetParam().Name;
    TTempConfig config;
    std::unique_ptr<TTempConfig> remoteConfig;
    std::unique_ptr<TServerProcess> remote;
    std::unique_ptr<TPtySim> sim;
    std::string probe = "NIL:\n";
    if (kind == "USB") {
        if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
            GTEST_SKIP() << "the system lock directory is not writable here";
        sim = std::make_unique<TPtySim>("QM309203");
        ASSERT_TRUE(sim->Ok());
        probe = "USB:" + sim->DevicePath + "\n";
    } else if (kind == "UDP") {
        // The device is a second server's simulated instrument.
        remoteConfig = std::make_unique<TTempConfig>();
        remoteConfig->WriteProbe("NIL:\n");
        remote = std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p"}, *remoteConfig);
        ASSERT_TRUE(remote->WaitForOutput(Listening)) << remote->Output();
        const std::string remotePort = remote->BoundPort();
        probe = "UDP:127.0.0.1:" + Hex4(remotePort) + "\n";
    }
    config.WriteProbe(probe);
    const std::string path = (config.Root / "session.pcapng").string();
    TServerProcess server({"-v", "-p", "--trace", path}, config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    const std::string port = server.BoundPort();
    EXPECT_NE(server.Output().find("Server: tracing to " + path), std::string::npos);

    TClient client(port);
    client.DeepBuffer();
    client.Send("\x01?");
    const std::string answer = Joined(client.Collect(11));
    ASSERT_EQ(answer, "?\rQM309203\r");
    client.Send("\x02"
                "A");
    const std::string block = Joined(client.Collect(65537, 10000));
    ASSERT_EQ(block.size(), 65537u);
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitExit(), std::optional<int>(0)) << server.Output();

    const TDecoded d = Decode(path, config);
    ASSERT_EQ(d.Status, 0) << d.Errors;
    EXPECT_EQ(d.Errors.find("Lua"), std::string::npos) << d.Errors;
    ExpectConsistent(d);
    EXPECT_EQ(d.Count(TRecord::Request), 2u);
    EXPECT_EQ(d.Joined(TRecord::Request), "?A");
    EXPECT_EQ(d.Count(TRecord::Write), 2u);
    EXPECT_EQ(d.Joined(TRecord::Write), "?A");
    EXPECT_EQ(d.Joined(TRecord::Read), answer + block);
    EXPECT_EQ(d.Joined(TRecord::Reply), answer + block);
    if (GetParam().Reads) {
        EXPECT_EQ(d.Count(TRecord::Read), GetParam().Reads);
        EXPECT_EQ(d.Count(TRecord::Reply), 1u + 1025u);
    }
    // The datagrams are the client's and the server's, by their ports.
    for (const TRecord& r : d.Records) {
        if (r.Kind == TRecord::Request) {
            EXPECT_EQ(r.SourcePort, client.LocalPort());
            EXPECT_EQ(std::to_string(r.DestinationPort), port);
        } else if (r.Kind == TRecord::Reply) {
            EXPECT_EQ(std::to_string(r.SourcePort), port);
            EXPECT_EQ(r.DestinationPort, client.LocalPort());
        }
    }
    if (remote) {
        remote->Signal(SIGTERM);
        EXPECT_EQ(remote->WaitExit(), std::optional<int>(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ServerTrace,
                         ::testing::Values(TLinkCase{"NIL", 3}, TLinkCase{"USB", 0}, TLinkCase{"UDP", 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

size_t PacketsInFile(const std::string& path) {
    return ReadPackets(ReadBlocks(FileBytes(path))).size();
}

// SIGKILL in the middle of a stream of requests: the file ends with a whole block and decodes up to there.
TEST(ServerTraceKill, KilledServerLeavesATraceThatDecodesUpToTheKill) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const std::string path = (config.Root / "killed.pcapng").string();
    TServerProcess server({"-v", "-p", "--trace", path}, config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    const std::string port = server.BoundPort();
    TClient client(port);
    client.Send("\x01?");
    ASSERT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
    // The round trip is in the file before the stream starts.
    ASSERT_TRUE(WaitUntil([&] { return PacketsInFile(path) >= 4; }, 5000));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        TClient flood(port);
        for (int i = 0; i < 200000 && !stop; ++i) {
            flood.Send(i % 50 == 0 ? "\x03"
                                     "A"
                                   : "\x02?");
        }
    });
    const bool busy = WaitUntil([&] { return PacketsInFile(path) >= 3000; }, 10000);
    server.Signal(SIGKILL);
    stop = true;
    sender.join();
    ASSERT_TRUE(busy) << "the trace did not grow";
    ASSERT_TRUE(server.WaitExit().has_value());

    const TPcapngFile file = ReadBlocks(FileBytes(path));
    EXPECT_EQ(file.Rest, 0u) << "a block cut short";
    const TDecoded d = Decode(path, config);
    ASSERT_EQ(d.Status, 0) << d.Errors;
    EXPECT_EQ(d.Errors.find("cut short"), std::string::npos) << d.Errors;
    ASSERT_GE(d.Records.size(), 3000u);
    EXPECT_EQ(d.Records.size(), ReadPackets(file).size());
    ExpectConsistent(d);
    EXPECT_EQ(d.Records[0].Kind, TRecord::Request);
    EXPECT_EQ(d.Records[0].Bytes, "?");
}

TEST(ServerTraceKill, TraceFileThatCannotBeMadeFailsTheStart) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const std::string path = (config.Root / "missing" / "t.pcapng").string();
    TServerProcess server({"-p", "--trace", path}, config);
    server.CloseInput();
    EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
    EXPECT_EQ(server.ErrorOutput(),
              "vexmon-server: cannot open the trace file \"" + path + "\": No such file or directory\n");
}

} // namespace
