// --http end to end: the real program on loopback, its pages read by a plain HTTP client and by the
// parsers a monitoring system would use (python3-prometheus-client, json), and compared with the
// statistics line SIGUSR1 writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/VexVersion.h"
#include "server/VexHttp.h"
#include "tests/VexToolRun.h"
#include "tests/server/HttpClient.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/StatisticsFields.h"

namespace {
using namespace vextest;

const std::string StatisticsPrefix = "Server: statistics ";
const std::string HttpLine = "Server: HTTP status page on http://127.0.0.1:";
// Debian's own interpreter, which has the Debian packages the tests need (a python3 earlier on the
// PATH may not).
const std::string Python = "/usr/bin/python3";
const std::string Reader = VEX_SOURCE_DIR "/tests/server/http-read.py";

// The next statistics line after a SIGUSR1, as fields.
TFields StatisticsNow(TServerProcess& server) {
    const auto count = [](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(StatisticsPrefix); at != std::string::npos;
             at = text.find(StatisticsPrefix, at + 1))
            ++n;
        return n;
    };
    const size_t before = count(server.Output());
    server.Signal(SIGUSR1);
    std::string line;
    const bool came = server.WaitUntil(
        [&](const std::string& out) {
            if (count(out) <= before) return false;
            const size_t at = out.rfind(StatisticsPrefix);
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) return false;
            line = out.substr(at + StatisticsPrefix.size(), end - at - StatisticsPrefix.size());
            return true;
        },
        3000);
    EXPECT_TRUE(came) << server.Output();
    return ParseFields(line).value_or(TFields{});
}

TFields WithoutUptime(TFields fields) {
    std::erase_if(fields, [](const auto& field) { return field.first == "uptime_s"; });
    return fields;
}

// What the reader printed, line by line; the run's status in Status.
struct TRead {
    int Status = -1;
    std::vector<std::string> Lines;
    std::string Err;
};
TRead Read(const std::string& mode, uint16_t port, const std::string& path) {
    const TToolResult run =
        RunTool("python3", {Reader, mode, "http://127.0.0.1:" + std::to_string(port) + path}, 20000,
                std::nullopt, "/usr/bin");
    TRead read{run.Status, {}, run.Err};
    std::istringstream lines(run.Out);
    for (std::string line; std::getline(lines, line);)
        read.Lines.push_back(line);
    return read;
}

class ServerHttp : public ::testing::Test {
protected:
    void Start(std::vector<std::string> options) {
        options.insert(options.end(), {"-v", "-p", "--http", "127.0.0.1:0"});
        Server = std::make_unique<TServerProcess>(options, Config);
        ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
        const std::string& out = Server->Output();
        const size_t at = out.find(HttpLine);
        ASSERT_NE(at, std::string::npos) << out;
        HttpPort = static_cast<uint16_t>(std::stoul(out.substr(at + HttpLine.size())));
        Port = Server->BoundPort();
        ASSERT_FALSE(Port.empty());
    }
    void TearDown() override {
        if (!Server) return;
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    }

    TTempConfig Config;
    std::string Port;
    uint16_t HttpPort = 0;
    std::unique_ptr<TServerProcess> Server;
};

// At rest (two statistics lines agree around the scrape) every counter of /metrics, as a real parser
// reads it, is the line's, and /status.json has the line's fields with the line's values.
TEST_F(ServerHttp, MetricsAndJsonAtRestAreTheStatisticsLine) {
    if (::access(Python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << Python;
    Config.WriteProbe("NIL:\n");
    Start({"-x", "30"});
    TClient client(Port);
    for (int i = 0; i < 5; ++i) {
        client.Send("\x01?");
        client.Collect(11, 2000);
    }
    client.Send("\x01"); // too short: dropped_short
    client.DrainQuiet(200);
    TFields line, metricsLine;
    TRead metrics, json;
    for (int attempt = 0; attempt < 10; ++attempt) {
        line = StatisticsNow(*Server);
        metrics = Read("metrics", HttpPort, "/metrics");
        json = Read("json", HttpPort, "/status.json");
        if (WithoutUptime(StatisticsNow(*Server)) == WithoutUptime(line)) break;
    }
    if (metrics.Status == 77) GTEST_SKIP() << metrics.Err;
    ASSERT_EQ(metrics.Status, 0) << metrics.Err;
    ASSERT_EQ(json.Status, 0) << json.Err;
    ASSERT_EQ(Number(line, "datagrams_in"), 6u);
    ASSERT_EQ(Number(line, "dropped_short"), 1u);

    // Samples by name (with labels), values as the parser gives them; the types by family.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types, helps;
    ASSERT_FALSE(metrics.Lines.empty());
    EXPECT_EQ(metrics.Lines[0], "content-type text/plain; version=0.0.4; charset=utf-8");
    for (size_t i = 1; i < metrics.Lines.size(); ++i) {
        const std::string& l = metrics.Lines[i];
        if (l.rfind("TYPE ", 0) == 0) {
            std::istringstream words(l.substr(5));
            std::string family, type;
            words >> family >> type;
            types[family] = type;
        } else if (l.rfind("HELP ", 0) == 0) {
            const std::string rest = l.substr(5);
            helps[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
        } else {
            samples[l.substr(0, l.rfind(' '))] = std::stod(l.substr(l.rfind(' ') + 1));
        }
    }
    for (const auto& [name, value] : line) {
        if (name == "client" || name == "holder" || name == "device" || name == "model" || name == "link" ||
            name == "uptime_s")
            continue;
        SCOPED_TRACE(name);
        // The parser names a counter's family without _total.
        EXPECT_EQ(types["vexmon_" + name], "counter");
        EXPECT_FALSE(helps["vexmon_" + name].empty());
        ASSERT_EQ(samples.count("vexmon_" + name + "_total"), 1u);
        EXPECT_EQ(samples["vexmon_" + name + "_total"], static_cast<double>(std::stoull(value)));
    }
    EXPECT_EQ(samples["vexmon_serving"], 1.0);
    EXPECT_EQ(samples["vexmon_device_present"], 1.0);
    EXPECT_EQ(samples["vexmon_holder_present"], 1.0) << "the client holds the instrument (-x 30)";
    EXPECT_EQ(samples["vexmon_observers"], 0.0);
    EXPECT_EQ(samples["vexmon_link_state{state=\"serving\"}"], 1.0);
    EXPECT_EQ(samples["vexmon_device_info{device=\"NIL:QM309203:SIMULATE:ZEPHALON\",model=\"QM309203\"}"],
              1.0);
    EXPECT_EQ(samples["vexmon_build_info{build=\"HX41PRQD\",version=\"" VEX_PROJECT_VERSION "\"}"], 1.0);
    // Each relayed "?" was answered once.
    EXPECT_EQ(types["vexmon_answer_seconds"], "histogram");
    EXPECT_EQ(samples["vexmon_answer_seconds_count"], static_cast<double>(Number(line, "relayed")));
    EXPECT_EQ(samples["vexmon_answer_seconds_bucket{le=\"+Inf\"}"],
              static_cast<double>(Number(line, "relayed")));
    EXPECT_GT(samples["vexmon_answer_seconds_sum"], 0.0);
    EXPECT_LE(std::abs(samples["vexmon_uptime_seconds"] - static_cast<double>(Number(line, "uptime_s"))),
              1.0);

    ASSERT_FALSE(json.Lines.empty());
    EXPECT_EQ(json.Lines[0], "content-type application/json");
    std::vector<std::string> expected;
    for (const auto& [name, value] : line)
        if (name != "uptime_s") expected.push_back(name + "=" + value);
    std::vector<std::string> got(json.Lines.begin() + 1, json.Lines.end());
    std::erase_if(got, [](const std::string& l) { return l.rfind("uptime_s=", 0) == 0; });
    EXPECT_EQ(got, expected);
}

// GET and HEAD of each page; anything else is refused with the methods that are served; other paths
// are not found.
TEST_F(ServerHttp, GetAndHeadOnlyOnItsThreePages) {
    Config.WriteProbe("NIL:\n");
    Start({});
    const struct {
        const char* Method;
        const char* Path;
        int Status;
        const char* Type;
        bool Body;
    } cases[] = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", true},
        {"GET", "/status.json", 200, "application/json", true},
        {"GET", "/", 200, "text/html; charset=utf-8", true},
        {"GET", "/?refresh=1", 200, "text/html; charset=utf-8", true},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", false},
        {"HEAD", "/", 200, "text/html; charset=utf-8", false},
        {"GET", "/nothing", 404, "text/plain; charset=utf-8", true},
        {"POST", "/metrics", 405, "text/plain; charset=utf-8", true},
        {"PUT", "/", 405, "text/plain; charset=utf-8", true},
        {"DELETE", "/status.json", 405, "text/plain; charset=utf-8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
        const auto reply = HttpRequest(HttpPort, c.Method, c.Path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, c.Status) << reply->Head;
        EXPECT_EQ(reply->Header("Content-Type"), std::optional<std::string>(c.Type));
        EXPECT_EQ(reply->Header("Cache-Control"), std::optional<std::string>("no-store"));
        EXPECT_EQ(!reply->Body.empty(), c.Body);
        if (c.Status == 405) {
            EXPECT_EQ(reply->Header("Allow"), std::optional<std::string>("GET, HEAD"));
        }
        // A HEAD says how long the GET's body is.
        if (!c.Body && c.Status == 200) {
            const auto length = reply->Header("Content-Length");
            ASSERT_TRUE(length);
            EXPECT_GT(std::stoul(*length), 0u);
        }
    }
    // A refused request's body is not waited for.
    const TVexFd upload = HttpConnect(HttpPort);
    ASSERT_TRUE(HttpSend(upload, "POST", "/metrics", "Content-Length: 1000000\r\n"));
    const auto refused = HttpRead(upload, 5000);
    ASSERT_TRUE(refused) << "the server waits for a body it refuses";
    EXPECT_EQ(refused->Status, 405);
    // The relay is as it was.
    TClient client(Port);
    client.Send("\x01?");
    EXPECT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
}

// -a: a connection from outside its networks is closed unanswered; one from inside is served.
TEST_F(ServerHttp, TheAllowListAppliesToHttpToo) {
    Config.WriteProbe("NIL:\n");
    Start({"-a", "127.0.0.2"});
    const auto refused = HttpRequest(HttpPort, "GET", "/metrics", "127.0.0.1");
    ASSERT_TRUE(refused) << "the connection was neither answered nor closed";
    EXPECT_EQ(refused->Status, 0);
    EXPECT_TRUE(refused->Body.empty());
    const auto served = HttpRequest(HttpPort, "GET", "/metrics", "127.0.0.2");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->Status, 200);
}

// Connections beyond the bound wait unaccepted, without taking anything from the relay, until one of
// the others goes.
TEST_F(ServerHttp, ConnectionsAreBounded) {
    Config.WriteProbe("NIL:\n");
    Start({});
    std::vector<TVexFd> idle;
    for (unsigned i = 0; i < VexServer::TVexHttp::MaxConnections; ++i) {
        idle.push_back(HttpConnect(HttpPort));
        ASSERT_TRUE(idle.back().Valid());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all of them accepted
    const TVexFd extra = HttpConnect(HttpPort);
    ASSERT_TRUE(extra.Valid());
    ASSERT_TRUE(HttpSend(extra, "GET", "/status.json"));
    EXPECT_FALSE(HttpRead(extra, 1000)) << "answered beyond the bound";
    TClient client(Port);
    client.Send("\x01?");
    EXPECT_EQ(Joined(client.Collect(11)), "?\rQM309203\r") << "the relay waits for HTTP";
    idle.pop_back();
    const auto late = HttpRead(extra, 5000);
    ASSERT_TRUE(late) << "not answered once a connection went";
    EXPECT_EQ(late->Status, 200);
}

// While the device is looked for (-w) the pages say so.
TEST_F(ServerHttp, PagesShowAServerLookingForItsDevice) {
    Config.WriteProbe("USB:/nonexistent/vexmon-http-test\n");
    Config.Environment.push_back("VEXMON_TEST_BACKOFF_MS=50,200");
    Start({"-w"});
    const auto json = HttpRequest(HttpPort, "GET", "/status.json");
    ASSERT_TRUE(json);
    EXPECT_NE(json->Body.find("\"device\":\"none\",\"model\":\"none\",\"link\":\"looking\""),
              std::string::npos)
        << json->Body;
    const auto metrics = HttpRequest(HttpPort, "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->Body.find("\nvexmon_serving 0\n"), std::string::npos);
    EXPECT_NE(metrics->Body.find("\nvexmon_device_present 0\n"), std::string::npos);
    EXPECT_NE(metrics->Body.find("\nvexmon_link_state{state=\"looking\"} 1\n"), std::string::npos);
    const auto page = HttpRequest(HttpPort, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->Body.find("<span class=\"state looking\" id=\"state\">looking</span>"),
              std::string::npos);
}

// With --http and nobody scraping, nothing in the server wakes: the HTTP thread has no timer while no
// connection is open, and the history is kept by the relay's own events.
TEST_F(ServerHttp, NobodyScrapingNothingWakes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime has a thread of its own that wakes about ten times a second";
#endif
    Config.WriteProbe("NIL:\n");
    Start({});
    ASSERT_TRUE(HttpRequest(HttpPort, "GET", "/"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the connection's end settles
    const long before = ContextSwitches(Server->Pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long after = ContextSwitches(Server->Pid);
    EXPECT_LE(after - before, 1) << "wake-ups while idle";
}

// A value that is no ADDR:PORT is a command-line error; an address that cannot be had fails the start,
// before any device is looked for.
TEST(ServerHttpOptions, BadValuesAndTakenPortsFailTheStart) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const struct {
        std::vector<std::string> Args;
        int Status;
        const char* Said;
    } cases[] = {
        {{"--http", "8080"}, 2, "needs an address and a port, ADDR:PORT or [ADDR]:PORT: \"8080\""},
        {{"--http", "localhost:8080"}, 2, "needs an address and a port"},
        {{"--http", "127.0.0.1:"}, 2, "needs an address and a port"},
        {{"--http", "127.0.0.1:65536"}, 2, "needs an address and a port"},
        {{"--http", "::1:8080"}, 2, "needs an address and a port"},
        {{"--http"}, 2, "needs an address and a port"},
        {{"--http", "192.0.2.1:0"}, 1, "cannot serve HTTP on 192.0.2.1:0: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.back());
        TServerProcess server(c.Args, config);
        EXPECT_EQ(server.WaitExit(), std::optional<int>(c.Status));
        EXPECT_NE(server.ErrorOutput().find(c.Said), std::string::npos) << server.ErrorOutput();
    }
    // A port another program listens on.
    const TVexFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof any;
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(taken.Get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&any), &size), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(any.sin_port));
    TServerProcess server({"--http", where}, config);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(1));
    EXPECT_NE(server.ErrorOutput().find("cannot serve HTTP on " + where + ": Address already in use"),
              std::string::npos)
        << server.ErrorOutput();
}

} // namespace
