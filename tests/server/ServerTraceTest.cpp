// The server's --trace file, decoded by tshark with the dissector: a session over each kind of link, a
// server killed in the middle of its traffic, and a trace file that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/magic.h>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "driver/VexUdpSocket.h"

#include "tests/driver/PcapngRead.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/PrivateTshark.h"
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
// The ports are the system's choice, and a few of those belong to other dissectors, which UDP asks
// before any heuristic unless told otherwise.
TDecoded Decode(const std::string& path, const TTempConfig& dir) {
    const std::string errPath = (dir.Root / "tshark.err").string();
    const std::string command = PrivateTshark(dir) + " -n -o udp.try_heuristic_first:TRUE -r " + path +
                                " -X lua_script:" VEX_SOURCE_DIR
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
    // The records of the device's output: "?" comes in one read and "A" in two (the simulator hands 64 KiB
    // at a time), the first in 17 records (a record holds at most 3952 bytes); 0 where the transport cuts it
    // as it arrives.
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
    // Over IPv6 the datagrams go to the trace's IPv6 interface, which the dissector decodes the same.
    const bool v6 = kind == "NIL6";
    std::vector<std::string> args = {"-v", "-p", "--trace", path};
    if (v6) args.insert(args.end(), {"-b", "::1"});
    TServerProcess server(args, config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    const std::string port = server.BoundPort();
    EXPECT_NE(server.Output().find("Server: tracing to " + path), std::string::npos);

    TClient client(port, v6 ? "::1" : "127.0.0.1", v6 ? "::1" : "127.0.0.1");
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
                         ::testing::Values(TLinkCase{"NIL", 19}, TLinkCase{"NIL6", 19}, TLinkCase{"USB", 0},
                                           TLinkCase{"UDP", 0}),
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

namespace fs = std::filesystem;

// What a reader says of a file beyond tshark's warning to root; empty for a file it read to its end.
std::string Complaints(const TCommandResult& result) {
    std::string rest = result.Status == 0 ? "" : "exit status " + std::to_string(result.Status) + "\n";
    std::istringstream lines(result.Output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Running as user") == std::string::npos) rest += line + "\n";
    return rest;
}

// Why a trace file is not whole (a cut block, or a reader that stops or warns); empty when it is.
std::string Damage(const std::string& path) {
    const std::string bytes = FileBytes(path);
    if (bytes.empty()) return {}; // killed before the first write: nothing to read
    const TPcapngFile file = ReadBlocks(bytes);
    if (file.Rest != 0)
        return std::to_string(file.Rest) + " bytes after the last whole block, at page offset " +
               std::to_string((bytes.size() - file.Rest) % 4096);
    std::string said = Complaints(RunCommand("capinfos " + path + " >/dev/null"));
    said += Complaints(RunCommand("tshark -n -r " + path + " -q"));
    return said;
}

// A folder of the test's own on a file system of the kind asked for (tmpfs or not), removed at the end.
class TFolderOn {
public:
    explicit TFolderOn(bool tmpfs) {
        const std::vector<std::string> candidates =
            tmpfs ? std::vector<std::string>{"/dev/shm", "/run", "/tmp"}
                  : std::vector<std::string>{"/var/tmp", "/tmp", VEX_BIN_DIR};
        for (const std::string& base : candidates) {
            struct statfs info {};
            if (::statfs(base.c_str(), &info) != 0 || (info.f_type == TMPFS_MAGIC) != tmpfs) continue;
            std::string pattern = base + "/vexmon-kill-XXXXXX";
            if (!::mkdtemp(pattern.data())) continue;
            Path = pattern;
            return;
        }
    }
    ~TFolderOn() {
        std::error_code ignored;
        if (!Path.empty()) fs::remove_all(Path, ignored);
    }
    TFolderOn(const TFolderOn&) = delete;
    TFolderOn& operator=(const TFolderOn&) = delete;
    fs::path Path; // empty: no such file system to write on
};

struct TFileSystemCase {
    const char* Name;
    bool Tmpfs;
};

void PrintTo(const TFileSystemCase& c, std::ostream* out) {
    *out << c.Name;
}

class ServerTraceKills : public ::testing::TestWithParam<TFileSystemCase> {};

// SIGKILL at 200 random moments while the trace grows by requests and long device blocks: every file
// holds whole blocks only, and capinfos and tshark read each to its end without a warning. Slow (minutes):
// run by the test ServerTraceKill.TwoHundredKills (label slow), which sets VEX_SLOW.
TEST_P(ServerTraceKills, EveryFileIsWholeAfterAKillAtARandomMoment) {
    if (!std::getenv("VEX_SLOW")) GTEST_SKIP() << "slow: ctest -L slow runs it";
    const TFolderOn folder(GetParam().Tmpfs);
    if (folder.Path.empty()) GTEST_SKIP() << "no " << GetParam().Name << " file system to write on";
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int Kills = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(800);
    int killed = 0, cut = 0;
    std::string first;
    for (int i = 0; i < Kills && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string path = (folder.Path / ("k" + std::to_string(i) + ".pcapng")).string();
        TServerProcess server({"-v", "-p", "--trace", path}, config);
        ASSERT_TRUE(server.WaitForOutput(Listening, 15000))
            << "start " << i << ": " << server.Output() << server.ErrorOutput();
        const std::string port = server.BoundPort();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            TClient flood(port);
            for (int n = 0; n < 100000 && !stop; ++n)
                flood.Send(n % 20 == 0 ? "\x03"
                                         "A"
                                       : "\x02?");
        });
        // A moment anywhere in the first 300 ms of traffic, to the microsecond.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
        server.Signal(SIGKILL);
        stop = true;
        sender.join();
        ASSERT_TRUE(server.WaitExit().has_value());
        ++killed;
        const std::string damage = Damage(path);
        if (!damage.empty()) {
            ++cut;
            if (first.empty()) first = path + ": " + damage;
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    EXPECT_EQ(killed, Kills) << "the time bound ended the kills early";
    EXPECT_EQ(cut, 0) << "of " << killed << " files; the first: " << first;
    std::printf("[ figures  ] %s: %d kills, %d cut files\n", GetParam().Name, killed, cut);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ServerTraceKills,
                         ::testing::Values(TFileSystemCase{"tmpfs", true}, TFileSystemCase{"disk", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// What a trace file is before the server starts, and what becomes of it: the server either refuses it
// (exit 1 with the reason) and leaves it and anything it points at as they were, or takes it, empties it
// and gives it mode 0640.
struct TFileCase {
    const char* Name;
    // Makes what is at path; returns the file whose bytes must stay as they were, if any.
    std::function<std::string(const fs::path& dir, const std::string& path)> Make;
    const char* Refusal; // nullptr: the server starts
    bool RootOnly = false;
};

void PrintTo(const TFileCase& c, std::ostream* out) {
    *out << c.Name;
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

const TFileCase FileCases[] = {
    {"LinkToAFile",
     [](const fs::path& dir, const std::string& path) {
         const std::string victim = (dir / "victim").string();
         WriteFile(victim, "keep me", 0600);
         fs::create_symlink(victim, path);
         return victim;
     },
     "it is a symbolic link"},
    {"DanglingLink",
     [](const fs::path& dir, const std::string& path) {
         fs::create_symlink(dir / "made", path);
         return std::string();
     },
     "it is a symbolic link"},
    {"Folder",
     [](const fs::path&, const std::string& path) {
         fs::create_directory(path);
         return std::string();
     },
     "it is neither a regular file nor a FIFO"},
    {"HardLink",
     [](const fs::path& dir, const std::string& path) {
         const std::string other = (dir / "other").string();
         WriteFile(other, "keep me", 0600);
         fs::create_hard_link(other, path);
         return other;
     },
     "it has other names (hard links)"},
    {"AnotherUsersFile",
     [](const fs::path&, const std::string& path) {
         WriteFile(path, "keep me", 0644);
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
     },
     "it belongs to another user", true},
    {"OwnFileOfMode0666",
     [](const fs::path&, const std::string& path) {
         WriteFile(path, std::string(10000, 'x'), 0666);
         return std::string();
     },
     nullptr},
    {"NewFile",
     [](const fs::path&, const std::string&) { return std::string(); },
     nullptr},
};

class ServerTraceFile : public ::testing::TestWithParam<TFileCase> {};

TEST_P(ServerTraceFile, IsRefusedWithTheReasonOrTakenWithMode0640) {
    const TFileCase& c = GetParam();
    if (c.RootOnly && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const std::string path = (config.Root / "t.pcapng").string();
    const std::string kept = c.Make(config.Root, path);
    const std::string before = kept.empty() ? "" : FileBytes(kept);
    // A umask that would keep the group out: the mode is 0640 all the same.
    const mode_t mask = ::umask(077);
    TServerProcess server({"-v", "-p", "--trace", path}, config);
    ::umask(mask);
    if (c.Refusal) {
        EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
        EXPECT_EQ(server.ErrorOutput(),
                  "vexmon-server: cannot open the trace file \"" + path + "\": " + c.Refusal + "\n");
        if (!kept.empty()) {
            EXPECT_EQ(FileBytes(kept), before) << kept << " changed";
        }
        EXPECT_FALSE(fs::exists(config.Root / "made")) << "a dangling link's target was made";
        return;
    }
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output() << server.ErrorOutput();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    const TPcapngFile file = ReadBlocks(FileBytes(path));
    EXPECT_EQ(file.Rest, 0u);
    ASSERT_FALSE(file.Blocks.empty());
    EXPECT_EQ(file.Blocks[0].Type, 0x0A0D0D0Au);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTraceFile, ::testing::ValuesIn(FileCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A second server tracing into the same file is refused, whatever its port, and the first one's trace
// goes on whole.
TEST(ServerTraceLock, SecondServerIntoTheSameFileIsRefused) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const std::string path = (config.Root / "t.pcapng").string();
    TServerProcess first({"-v", "-p", "--trace", path}, config);
    ASSERT_TRUE(first.WaitForOutput(Listening)) << first.Output();
    const std::string port = first.BoundPort();
    TClient client(port);
    client.Send("\x01?");
    ASSERT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
    ASSERT_TRUE(WaitUntil([&] { return PacketsInFile(path) >= 4; }, 5000));
    for (const std::string& secondPort : {std::string("0"), port}) {
        SCOPED_TRACE(secondPort == "0" ? "another port" : "the same port");
        TServerProcess second({"-v", "-p", secondPort, "--trace", path}, config);
        EXPECT_EQ(second.WaitExit(), std::optional<int>(1));
        EXPECT_EQ(second.ErrorOutput(), "vexmon-server: cannot open the trace file \"" + path +
                                            "\": another server writes a trace into it\n");
    }
    client.Send("\x02?");
    ASSERT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(), std::optional<int>(0));
    const TDecoded d = Decode(path, config);
    ASSERT_EQ(d.Status, 0) << d.Errors;
    EXPECT_EQ(d.Joined(TRecord::Request), "??");
}

// A start that fails before the port is ours leaves the file as it was.
TEST(ServerTraceLock, FailedStartLeavesTheFileAlone) {
    TVexUdpSocket taken;
    ASSERT_FALSE(taken.Bind("0.0.0.0", ""));
    const std::string busyPort = std::to_string(taken.LocalPort());
    struct TFailure {
        const char* Name;
        const char* Probe;
        std::vector<std::string> Args;
        const char* Said;
    };
    const TFailure failures[] = {
        {"port taken", "NIL:\n", {"-p", busyPort}, "cannot bind UDP port"},
        {"no device", "USB:/nonexistent/vexmon-tty\n", {"-p"}, "no device opened"},
    };
    for (const TFailure& f : failures) {
        SCOPED_TRACE(f.Name);
        TTempConfig config;
        config.WriteProbe(f.Probe);
        const std::string path = (config.Root / "t.pcapng").string();
        WriteFile(path, "an earlier trace", 0600);
        std::vector<std::string> args = f.Args;
        args.insert(args.end(), {"--trace", path});
        TServerProcess server(args, config);
        EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
        EXPECT_NE(server.ErrorOutput().find(f.Said), std::string::npos) << server.ErrorOutput();
        EXPECT_EQ(FileBytes(path), "an earlier trace");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

} // namespace
