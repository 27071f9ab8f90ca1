// Exclusive use (-x): one client holds the instrument while it keeps sending; every other sender is
// dropped before it can change the tag, the sequence or where replies go, until the holder is quiet.
#include <gtest/gtest.h>

#include <thread>

#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

std::string Name(const std::string& address, const TClient& client) {
    return address + ":" + std::to_string(client.LocalPort());
}

// Replies that carry one tag and count on without a gap: nobody else's request got in between.
void ExpectOneUnbrokenStream(const std::vector<TReply>& replies, uint8_t tag) {
    ASSERT_FALSE(replies.empty());
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].Tag, tag) << "reply " << i;
        if (i > 0) {
            ASSERT_EQ(replies[i].Sequence, static_cast<uint8_t>(replies[i - 1].Sequence + 1))
                << "reply " << i;
        }
    }
}

// Every server here simulates the instrument.
class ServerExclusive : public TVerboseServerTest {
protected:
    void Start(std::vector<std::string> options) {
        Config.WriteProbe("NIL:\n");
        TVerboseServerTest::Start(std::move(options));
    }
};

TEST_F(ServerExclusive, AnotherClientIsRefusedWhileTheHolderIsActiveAndServedOnceItIsQuiet) {
    Start({"-x", "2"});
    EXPECT_NE(Server->Output().find("Server: serving one client at a time (exclusive use: it holds the "
                                    "instrument while it sends every 2 s)\n"),
              std::string::npos)
        << Server->Output();
    TClient holder(Port, "127.0.0.2");
    TClient other(Port, "127.0.0.3");
    holder.DeepBuffer();
    holder.Send("\x04?");
    ASSERT_EQ(Joined(holder.Collect(11)), "?\rQM309203\r");

    // While the holder's long answer streams, the other client tries to take over with its own tag.
    holder.Send("\x05"
                "A");
    for (int i = 0; i < 20; ++i)
        other.Send("\x09?");
    const auto block = holder.DrainQuiet(300);
    ExpectOneUnbrokenStream(block, 5);
    EXPECT_EQ(block.front().Sequence, 1) << "the refused requests did not restart the numbering";
    EXPECT_EQ(Joined(block).find("QM309203"), std::string::npos) << "a refused command reached the device";
    EXPECT_TRUE(other.DrainQuiet(100).empty());

    // The holder keeps it with one datagram a second (an empty one counts); the other keeps trying.
    for (int i = 0; i < 3; ++i) {
        holder.Send("");
        other.Send("\x0A?");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    EXPECT_TRUE(other.DrainQuiet(100).empty()) << "served while the holder was active";
    holder.Send("\x06?");
    const auto answer = holder.Collect(11);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0].Tag, 6);
    EXPECT_EQ(Joined(answer), "?\rQM309203\r");

    // Quiet for the whole window: the next sender takes over, and the old holder is the stranger now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    other.Send("\x0B?");
    const auto taken = other.Collect(11);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken[0].Tag, 0x0B);
    EXPECT_EQ(Joined(taken), "?\rQM309203\r");
    holder.Send("\x07?");
    EXPECT_TRUE(holder.DrainQuiet(300).empty());
    other.Send("\x0C?");
    EXPECT_EQ(Joined(other.Collect(11)), "?\rQM309203\r"); // every refusal before it has been seen

    const std::string out = Server->Output();
    const std::string holderName = Name("127.0.0.2", holder);
    const std::string otherName = Name("127.0.0.3", other);
    EXPECT_EQ(Count(out, "Client: " + holderName + " holds the instrument (exclusive use, 2 s)\n"), 1u)
        << out;
    EXPECT_EQ(Count(out, "Client: refused " + otherName + " (the instrument is held by " + holderName +
                             " until it is quiet for 2 s)\n"),
              1u)
        << out;
    EXPECT_EQ(
        Count(out, "Client: " + otherName + " holds the instrument now; " + holderName + " was quiet for "),
        1u)
        << out;
    EXPECT_EQ(Count(out, "Client: refused " + holderName + " (the instrument is held by " + otherName), 1u)
        << out;
    EXPECT_EQ(Count(out, "Client: refused"), 2u) << out;
}

// A client is its address and port: one started again on the holder's machine waits for the old hold.
TEST_F(ServerExclusive, ARestartedClientOnTheHoldersMachineWaitsOneWindow) {
    Start({"--exclusive", "1"});
    auto first = std::make_unique<TClient>(Port, "127.0.0.1");
    first->Send("\x01?");
    ASSERT_EQ(Joined(first->Collect(11)), "?\rQM309203\r");
    first.reset(); // the client program ends
    TClient again(Port, "127.0.0.1");
    again.Send("\x02?");
    EXPECT_TRUE(again.DrainQuiet(300).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    again.Send("\x03?");
    const auto answer = again.Collect(11);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0].Tag, 3);
}

// -a decides first: a sender outside the allowed networks never becomes the holder.
TEST_F(ServerExclusive, TogetherWithAllowOnlyAllowedSendersCanHold) {
    Start({"-x", "30", "-a", "127.0.0.2/31"});
    TClient outside(Port, "127.0.0.1");
    TClient holder(Port, "127.0.0.3");
    TClient allowed(Port, "127.0.0.2");
    outside.Send("\x01?");
    holder.Send("\x02?");
    EXPECT_EQ(Joined(holder.Collect(11)), "?\rQM309203\r");
    allowed.Send("\x03?");
    holder.Send("\x04?");
    EXPECT_EQ(Joined(holder.Collect(11)), "?\rQM309203\r");
    EXPECT_TRUE(outside.DrainQuiet(100).empty());
    EXPECT_TRUE(allowed.DrainQuiet(100).empty());
    const std::string out = Server->Output();
    EXPECT_EQ(Count(out, "Client: refused 127.0.0.1 (not in an allowed network)\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Client: refused " + Name("127.0.0.2", allowed) + " (the instrument is held by " +
                             Name("127.0.0.3", holder)),
              1u)
        << out;
    EXPECT_EQ(Count(out, "Client: " + Name("127.0.0.3", holder) + " holds the instrument (exclusive use"), 1u)
        << out;
    EXPECT_EQ(Count(out, "127.0.0.1"), 1u) << "named in its refusal only: " << out;
}

TEST_F(ServerExclusive, WithoutTheOptionTheLastSenderTakesTheReplies) {
    Start({});
    EXPECT_EQ(Server->Output().find("exclusive"), std::string::npos) << Server->Output();
    TClient first(Port, "127.0.0.2");
    TClient second(Port, "127.0.0.3");
    first.Send("\x01?");
    EXPECT_EQ(Joined(first.Collect(11)), "?\rQM309203\r");
    second.Send("\x02?");
    const auto answer = second.Collect(11);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0].Tag, 2);
    EXPECT_EQ(Count(Server->Output(), "holds the instrument"), 0u);
}
} // namespace
