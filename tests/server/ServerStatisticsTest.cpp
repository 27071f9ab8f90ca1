// SIGUSR1: one statistics line at once in every state (idle, mid-block, while the device is looked for),
// without disturbing the relay, and counters that add up to what the clients sent and received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/StatisticsFields.h"
#include "virtual/VexVirtual.h"

namespace {
using namespace vextest;

// The trailing space is part of the prefix, so the text Statistics cuts out behind it starts
// directly with the first field.
const std::string Prefix = "Server: statistics ";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

// Turns a decimal port text into the four hexadecimal digits that a UDP: probe entry takes, e.g.
// "5000" into "1388". std::stoul throws on an empty text, so a caller checks first that there is a
// port.
std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

// Sends SIGUSR1 and reads the line it brings (the n-th statistics line of the output), within 3 s.
TFields Statistics(TServerProcess& server) {
    // Taken before the signal, so that lines left by earlier calls are not mistaken for the answer
    // to this one.
    const size_t before = Count(server.Output(), Prefix);
    server.Signal(SIGUSR1);
    std::string line;
    const bool came = server.WaitUntil(
        [&](const std::string& out) {
            size_t at = 0;
            // Steps from one prefix to the next until it stands on number before + 1. With two
            // earlier lines, i runs over 0, 1 and 2 and ends at the third; when that one is not
            // there yet, the wait goes on.
            for (size_t i = 0; i <= before; ++i) {
                at = out.find(Prefix, i == 0 ? 0 : at + 1);
                if (at == std::string::npos) return false;
            }
            const size_t end = out.find('\n', at);
            // The output can be seen while the line is only partly there; without its newline the
            // last fields could be missing or cut short.
            if (end == std::string::npos) return false;
            line = out.substr(at + Prefix.size(), end - at - Prefix.size());
            return true;
        },
        3000);
    // The fatal ASSERT macros return without a value, which a function with a result does not
    // allow. A failure is therefore recorded and the test goes on, with empty fields if the line
    // did not parse.
    EXPECT_TRUE(came) << "no statistics line within 3 s: " << server.Output();
    const auto fields = ParseFields(line);
    EXPECT_TRUE(fields) << line;
    return fields.value_or(TFields{});
}

// Sums the drop reasons by their name prefix, so a further dropped_ field is included without a
// change here. Relayed 3 with drops of 2, 3 and 4 gives 12. The value of such a field must be a
// number, or std::stoull throws.
uint64_t Accounted(const TFields& fields) {
    uint64_t accounted = Number(fields, "relayed");
    for (const auto& [name, value] : fields)
        if (name.rfind("dropped_", 0) == 0) accounted += std::stoull(value);
    return accounted;
}

// Every datagram that came in was relayed or dropped for exactly one reason.
void ExpectCountersAddUp(const TFields& fields) {
    EXPECT_EQ(Number(fields, "datagrams_in"), Accounted(fields));
}

// The uptime moves on even when nothing happens, so two otherwise equal lines would differ
// whenever a second passes between them.
TFields WithoutUptime(TFields fields) {
    std::erase_if(fields, [](const auto& field) { return field.first == "uptime_s"; });
    return fields;
}

// The statistics once the relay has finished what it was doing: a reply can reach the client a moment
// before its thread counts it, and a datagram is counted in before it is relayed or dropped. Asks until
// two lines 50 ms apart agree and add up (at most 40 times).
TFields Settled(TServerProcess& server) {
    TFields last = Statistics(server);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TFields next = Statistics(server);
        const bool same = WithoutUptime(next) == WithoutUptime(last);
        last = std::move(next);
        // Both conditions are needed: two equal lines can still hold a datagram that is counted in
        // but not yet relayed or dropped. If the rounds run out, the newest line is returned
        // anyway and the caller's checks report the mismatch.
        if (same && Number(last, "datagrams_in") == Accounted(last)) break;
    }
    return last;
}

// The clients' side of the account: Datagrams, Bytes and Data are compared with datagrams_out,
// bytes_out and device_bytes.
struct TReceived {
    uint64_t Datagrams = 0;
    uint64_t Bytes = 0;
    uint64_t Data = 0;
    void Add(const std::vector<TReply>& replies) {
        for (const TReply& r : replies) {
            ++Datagrams;
            // Each reply carries 4 bytes besides its data, which count as sent but not as device
            // output: 11 bytes of data add 15 here and 11 to Data.
            Bytes += 4 + r.Data.size();
            Data += r.Data.size();
        }
    }
};

using ServerStatistics = TVerboseServerTest;

TEST_F(ServerStatistics, IdleServerAnswersWithEveryField) {
    Config.WriteProbe("NIL:\n");
    Start({});
    const TFields fields = Statistics(*Server);
    std::vector<std::string> names;
    for (const auto& field : fields)
        names.push_back(field.first);
    for (const char* name : {"datagrams_in", "datagrams_out", "bytes_in", "bytes_out", "dropped_short",
                             "dropped_refused", "dropped_exclusive", "dropped_command", "dropped_overflow",
                             "device_bytes", "link_overflow", "recoveries", "client", "holder", "device", "model", "link", "uptime_s"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    for (const auto& [name, value] : fields) {
        const bool counter =
            name != "client" && name != "holder" && name != "device" && name != "model" && name != "link";
        if (counter) {
            EXPECT_EQ(value, "0") << name << " of a server nobody has talked to";
        }
    }
    EXPECT_EQ(Field(fields, "client"), std::optional<std::string>("none"));
    EXPECT_EQ(Field(fields, "holder"), std::optional<std::string>("off"));
    EXPECT_EQ(Field(fields, "device"), std::optional<std::string>("NIL:QM309203:SIMULATE:ZEPHALON"));
    EXPECT_EQ(Field(fields, "model"), std::optional<std::string>("QM309203"));
    EXPECT_EQ(Field(fields, "link"), std::optional<std::string>("serving"));
    // The relay is as it was.
    TClient client(Port);
    client.Send("\x01?");
    EXPECT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
}

TEST_F(ServerStatistics, CountersAddUpToWhatTheClientsSentAndReceived) {
    Config.WriteProbe("NIL:\n");
    Start({"-a", "127.0.0.2/31", "-x", "30"});
    TClient holder(Port, "127.0.0.2");
    TClient refused(Port, "127.0.0.1");
    TClient other(Port, "127.0.0.3");
    holder.DeepBuffer();
    TReceived received;
    uint64_t bytesIn = 0;
    const auto send = [&](TClient& client, const std::string& datagram) {
        client.Send(datagram);
        bytesIn += datagram.size();
    };
    // The holder asks first and its answer is awaited before the others send; otherwise one of the
    // admitted clients could take the hold in the wrong order.
    send(holder, "\x01?");
    auto answer = holder.Collect(11);
    EXPECT_EQ(Joined(answer), "?\rQM309203\r");
    received.Add(answer);
    // An empty datagram and a lone tag without a command both count as short. They still count as
    // received, with 0 and 1 bytes.
    send(holder, "");
    send(holder, "\x02");
    for (int i = 0; i < 3; ++i)
        send(refused, "\x09?");
    for (int i = 0; i < 4; ++i)
        send(other, "\x0A?");
    // The literal is split because "\x03A" would be read as one hexadecimal escape, A being a hex
    // digit.
    send(holder, "\x03"
                 "A");
    const auto block = holder.DrainQuiet(300);
    EXPECT_GT(block.size(), 1000u);
    received.Add(block);
    send(holder, "\x04?");
    answer = holder.Collect(11);
    EXPECT_EQ(Joined(answer), "?\rQM309203\r");
    received.Add(answer);

    const TFields fields = Settled(*Server);
    // The holder sent 5 (two questions, two short ones, one block command), the refused client 3
    // and the other 4.
    EXPECT_EQ(Number(fields, "datagrams_in"), 12u);
    EXPECT_EQ(Number(fields, "bytes_in"), bytesIn);
    EXPECT_EQ(Number(fields, "relayed"), 3u);
    EXPECT_EQ(Number(fields, "dropped_short"), 2u);
    EXPECT_EQ(Number(fields, "dropped_refused"), 3u);
    EXPECT_EQ(Number(fields, "dropped_exclusive"), 4u);
    EXPECT_EQ(Number(fields, "dropped_command"), 0u);
    ExpectCountersAddUp(fields);
    EXPECT_EQ(Number(fields, "datagrams_out"), received.Datagrams);
    EXPECT_EQ(Number(fields, "bytes_out"), received.Bytes);
    EXPECT_EQ(Number(fields, "device_bytes"), received.Data);
    const std::string holderName = "127.0.0.2:" + std::to_string(holder.LocalPort());
    EXPECT_EQ(Field(fields, "client"), std::optional<std::string>(holderName));
    EXPECT_EQ(Field(fields, "holder"), std::optional<std::string>(holderName));
    EXPECT_TRUE(other.DrainQuiet(100).empty());
}

// Requests the system dropped at the server's full socket buffer (here while the server is stopped) are
// counted as having reached it, said once with -v, and the counters still add up.
TEST_F(ServerStatistics, RequestsDroppedAtTheFullSocketBufferAreCounted) {
    Config.WriteProbe("NIL:\n");
    Start({});
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    const uint64_t before = Number(Settled(*Server), "datagrams_in");
    Server->Signal(SIGSTOP);
    constexpr uint64_t Sent = 5000; // far more than its 256 KiB hold; short, so nothing for the device
    for (uint64_t i = 0; i < Sent; ++i)
        client.Send("x");
    Server->Signal(SIGCONT);
    Settled(*Server);
    // The system tells the count with the next datagram it queues.
    client.Send("x");
    const TFields fields = Settled(*Server);
    const uint64_t dropped = Number(fields, "dropped_overflow");
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(Number(fields, "datagrams_in") - before, Sent + 1);
    ExpectCountersAddUp(fields);
    const std::string line =
        "Server: the system dropped " + std::to_string(dropped) + " requests at the socket's full buffer\n";
    EXPECT_EQ(Count(Server->Output(), "Server: the system dropped "), 1u) << Server->Output();
    EXPECT_EQ(Count(Server->Output(), line), 1u) << Server->Output();
}

TEST_F(ServerStatistics, MidBlockTheLineComesAtOnceAndTheBlocksStayWhole) {
    Config.WriteProbe("NIL:\n");
    Start({});
    TClient client(Port);
    client.DeepBuffer();
    client.Send("\x01"
                "A");
    // The first block, fetched undisturbed, gives the size that the later ones are measured
    // against.
    const size_t blockBytes = Joined(client.DrainQuiet(300)).size();
    ASSERT_GT(blockBytes, 64u * 1000);

    // Several blocks back to back, with statistics asked for while they stream.
    constexpr int Blocks = 4;
    for (int i = 0; i < Blocks; ++i)
        client.Send("\x02"
                    "A");
    // Each answered before the next is sent: signals that come while one is pending merge into one.
    for (size_t i = 1; i <= 3; ++i) {
        Server->Signal(SIGUSR1);
        EXPECT_TRUE(Server->WaitUntil([i](const std::string& out) { return Count(out, Prefix) >= i; }, 3000))
            << Server->Output();
    }
    const auto replies = client.DrainQuiet(500);
    ASSERT_FALSE(replies.empty());
    // A lost datagram would make the total smaller, and statistics text strayed into the relay
    // would make it larger.
    EXPECT_EQ(Joined(replies).size(), Blocks * blockBytes);
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].Tag, 2) << "reply " << i;
        if (i > 0) {
            // The sequence is one byte and wraps from 255 to 0. The sum is computed as int, so
            // without the cast 255 + 1 would be compared as 256 and never match.
            ASSERT_EQ(replies[i].Sequence, static_cast<uint8_t>(replies[i - 1].Sequence + 1))
                << "reply " << i;
        }
    }
    const TFields fields = Settled(*Server);
    // The extra one is the block fetched for measuring: 5 in all.
    EXPECT_EQ(Number(fields, "device_bytes"), (Blocks + 1) * blockBytes);
    ExpectCountersAddUp(fields);
}

// The device is another server over UDP: killed, it breaks the link; started again, it is found.
TEST_F(ServerStatistics, WhileTheDeviceIsLookedForTheLineSaysSo) {
    TBackServer back;
    // Kept because the second server must come back on the same port, the one the probe entry
    // names.
    const std::string backPort = back.Port;
    ASSERT_FALSE(backPort.empty()) << back.Server->Output();
    ASSERT_TRUE(back.Serving());
    Config.WriteProbe("UDP:127.0.0.1:" + Hex4(backPort) + "\n");
    Start({});
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client)) << Server->Output();

    back.Kill(); // killed, not stopped
    const std::string broken = "Server: device link broken";
    // Keeps sending requests while it waits, for at most 50 rounds of up to 100 ms each.
    for (int i = 0; i < 50 && Server->Output().find(broken) == std::string::npos; ++i) {
        client.Send("\x06?");
        Server->WaitForOutput(broken, 100);
    }
    ASSERT_NE(Server->Output().find(broken), std::string::npos) << Server->Output();
    const TFields looking = Settled(*Server);
    EXPECT_EQ(Field(looking, "link"), std::optional<std::string>("looking"));
    EXPECT_EQ(Field(looking, "device"), std::optional<std::string>("none"));
    EXPECT_EQ(Field(looking, "model"), std::optional<std::string>("none"));
    EXPECT_EQ(Number(looking, "recoveries"), 0u);
    ExpectCountersAddUp(looking);
    // How many of the loop's requests were dropped varies from run to run, so only the increase
    // from here on is checked.
    const uint64_t lostBefore = Number(looking, "dropped_no_device");
    client.Send("\x07?");
    client.Send("\x08?");
    EXPECT_TRUE(client.DrainQuiet(300).empty());

    back.Start(backPort);
    ASSERT_TRUE(Server->WaitForOutput(") again", 25000)) << Server->Output();
    // Clears away late replies, so that the 11 bytes collected next belong to the new question.
    client.DrainQuiet(100, 1000);
    client.Send("\x09?");
    EXPECT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
    const TFields serving = Settled(*Server);
    EXPECT_EQ(Field(serving, "link"), std::optional<std::string>("serving"));
    EXPECT_EQ(Field(serving, "device"), std::optional<std::string>("UDP:127.0.0.1:" + Hex4(backPort)));
    EXPECT_EQ(Field(serving, "model"), std::optional<std::string>("QM309203"));
    EXPECT_EQ(Number(serving, "recoveries"), 1u);
    // Exactly the two questions sent during the search were lost; the one after the recovery was
    // relayed.
    EXPECT_EQ(Number(serving, "dropped_no_device"), lostBefore + 2);
    ExpectCountersAddUp(serving);
}

// The statistics are not verbose output: without -v the line is all the server writes.
TEST(ServerStatisticsQuiet, WithoutVerboseTheLineIsStillWritten) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    TServerProcess server({"-p"}, config);
    const std::string port = server.BoundPort();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client));
    EXPECT_EQ(server.Output(), "");
    const TFields fields = Statistics(server);
    EXPECT_GE(Number(fields, "relayed"), 1u);
    EXPECT_EQ(Count(server.Output(), "\n"), 1u) << server.Output();
    EXPECT_EQ(server.Output().rfind(Prefix, 0), 0u) << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
}

// Lines asked for while two clients flood the server, one of them refused by -a: no line counts more
// outcomes than datagrams, and once the flood is over they are as many.
TEST(ServerStatisticsUnderLoad, NoLineCountsMoreOutcomesThanDatagramsIn) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    TServerProcess server({"-p", "-a", "127.0.0.2"}, config);
    const std::string port = server.BoundPort();
    TClient allowed(port, "127.0.0.2");
    ASSERT_TRUE(WaitUntilServing(allowed));
    std::atomic<bool> stop{false};
    const auto flood = [&](const char* from) {
        TClient client(port, from);
        for (int i = 0; i < 2000000 && !stop; ++i)
            client.Send(i % 5 == 0 ? std::string(1, '\x03') : std::string("\x03?"));
    };
    std::thread a(flood, "127.0.0.2"), b(flood, "127.0.0.3");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        server.Signal(SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    a.join();
    b.join();
    const TFields rest = Settled(server);
    ExpectCountersAddUp(rest);
    size_t lines = 0, over = 0;
    std::istringstream out(server.Output());
    for (std::string line; std::getline(out, line);) {
        if (line.rfind(Prefix, 0) != 0) continue;
        const auto fields = ParseFields(line.substr(Prefix.size()));
        ASSERT_TRUE(fields) << line;
        ++lines;
        if (Accounted(*fields) > Number(*fields, "datagrams_in")) {
            ++over;
            ADD_FAILURE() << line;
        }
    }
    EXPECT_GT(lines, 20u);
    EXPECT_EQ(over, 0u) << "of " << lines << " lines";
    EXPECT_GT(Number(rest, "dropped_refused"), 0u);
    EXPECT_GT(Number(rest, "dropped_short"), 0u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
}

// An instrument whose identifier holds a line feed, a carriage return and an escape: the "serving device"
// line and the statistics line show them escaped, and nothing the server writes holds a control
// character but the end of each line.
TEST(ServerStatisticsDeviceText, ControlCharactersOfTheIdentifierAreEscaped) {
    if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
        GTEST_SKIP() << "the system lock directory is not writable here";
    const std::string id("Q\nM\x1b" "3\r03", 8);
    const std::string shown = "Q\\nM\\x1b3\\r03";
    TPty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(::fcntl(pty.Master.Get(), F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> stop{false};
    // The instrument, simulated, with its identifier replaced in what it sends.
    std::thread device([&] {
        auto machine = TVexVM::CreateByID("QM309203");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string pending;
        while (!stop && std::chrono::steady_clock::now() < end) {
            pollfd pfd{pty.Master.Get(), POLLIN, 0};
            ::poll(&pfd, 1, 5);
            char buffer[4096];
            const ssize_t n = ::read(pty.Master.Get(), buffer, sizeof buffer);
            if (n > 0) {
                machine->Feed(buffer, static_cast<size_t>(n));
                std::string out;
                machine->TakeOutput(out, 0);
                for (size_t at; (at = out.find("QM309203")) != std::string::npos;)
                    out.replace(at, 8, id);
                pending += out;
            }
            if (!pending.empty()) {
                const ssize_t written = ::write(pty.Master.Get(), pending.data(), pending.size());
                if (written > 0) pending.erase(0, static_cast<size_t>(written));
            }
        }
    });
    TTempConfig config;
    const std::filesystem::path link = config.Root / "scope";
    config.WriteProbe("TTY:" + link.string() + "\n");
    TServerProcess server({"-w", "-v", "-p"}, config);
    const bool waiting = server.WaitForOutput("waiting for one to appear");
    std::filesystem::create_symlink(pty.DevicePath, link);
    const std::string serving = "Server: serving device TTY:" + link.string() + " (" + shown + ")\n";
    const bool served = waiting && server.WaitForOutput(serving, 20000);
    TFields fields;
    if (served) fields = Statistics(server);
    server.Signal(SIGTERM);
    const auto status = server.WaitExit();
    stop = true;
    device.join();
    ASSERT_TRUE(served) << server.Output();
    EXPECT_EQ(Field(fields, "model"), std::optional<std::string>(id));
    const std::string& out = server.Output();
    EXPECT_NE(out.find(" model=\"" + shown + "\""), std::string::npos) << out;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7F)) << "byte " << i << " of the output: " << int(b);
    }
    EXPECT_EQ(status, std::optional<int>(0));
}
} // namespace
