// --pace: the simulated instrument sends no faster than its USB serial line (125 000 bytes a second), so
// a client with an ordinary receive buffer gets a whole block; without it the block comes at full speed.
#include <gtest/gtest.h>

#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

constexpr double LineSeconds = 65537.0 / 125000.0; // the "A" block on the line
constexpr size_t AdapterPiece = 62;                // data bytes of a full-speed adapter's USB packet

TEST(ServerPace, ABlockComesAtTheLinesPaceOnlyWithTheOption) {
    const std::string block = "A" + std::string(65536, '\0');
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "--pace" : "unpaced");
        TTempConfig config;
        config.WriteProbe("NIL:\n");
        std::vector<std::string> args = {"-v", "-p"};
        if (paced) args.insert(args.begin(), "--pace");
        TServerProcess server(args, config);
        ASSERT_TRUE(server.WaitForOutput("listening for connections")) << server.Output();
        const std::string port = server.BoundPort();
        ASSERT_FALSE(port.empty()) << server.Output();
        TClient client(port);
        if (paced)
            // The system's usual default of 212 992 bytes (it doubles what is asked), whatever this
            // machine's default is: far less than the block's 1025 replies take, so only the pace saves it.
            client.SetReceiveBuffer(212992 / 2);
        else
            client.DeepBuffer(); // here the block must not be lost to the client's buffer either
        ASSERT_TRUE(WaitUntilServing(client));
        const auto start = Clock::now();
        client.Send("\x05"
                    "A");
        const std::vector<TReply> replies = client.Collect(block.size(), 10000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(Joined(replies) == block) << Joined(replies).size() << " of " << block.size() << " bytes";
        if (paced) {
            EXPECT_GE(seconds, 0.95 * LineSeconds);
            EXPECT_LE(seconds, 6 * LineSeconds);
            size_t largest = 0;
            for (const TReply& r : replies)
                largest = std::max(largest, r.Data.size());
            EXPECT_LE(largest, AdapterPiece);
        } else {
            EXPECT_LT(seconds, LineSeconds / 2);
        }
        // Paced or not, the next request is answered as before.
        client.Send("\x06?");
        EXPECT_EQ(Joined(client.Collect(11, 3000)), "?\rQM309203\r");
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(5000), 0);
    }
}

} // namespace
