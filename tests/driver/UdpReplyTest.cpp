// The reply rules of the UDP link on their own: datagrams and senders in, device output out.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/VexUdpReply.h"

namespace {

// The layout of a reply: two identifier bytes with the high one first, the tag, the sequence
// number, then the data. Empty data makes a reply of four bytes, one short of what the filter
// takes.
TVexBytes Reply(uint8_t id0, uint8_t id1, uint8_t tag, uint8_t sequence, const std::string& data) {
    return TVexBytes{static_cast<char>(id0), static_cast<char>(id1), static_cast<char>(tag),
                     static_cast<char>(sequence)} +
           data;
}

// A byte string from a literal that may hold NUL bytes.
template <size_t N> TVexBytes Bytes(const char (&text)[N]) {
    // N counts the NUL that ends the literal, so it is left out. Going through a plain char
    // pointer would stop at the first NUL inside the text.
    return TVexBytes(text, N - 1);
}

struct TSender {
    const char* Address;
    uint16_t Port;
    TVexEndpoint Endpoint() const { return {*TVexAddress::Parse(Address), Port}; }
};
const TSender Server{"192.0.2.7", 16385};
const TSender Other{"192.0.2.8", 16385};
// Differs from Server in the port alone, which has to be enough to make it a stranger.
const TSender OtherPort{"192.0.2.7", 16386};

struct TDatagram {
    TVexBytes Bytes;
    // A case names a sender just where it is not the server.
    TSender From = Server;
};

struct TCase {
    const char* Name;
    // 0 turns the check of the identifier bytes off.
    uint32_t ReplyId;
    bool ServerKnown; // an addressed server; a multicast link learns it from the first reply
    std::vector<TDatagram> Datagrams;
    std::string Data; // everything queued, in order
    // Compared in full and in order, so a note too many fails a case as well.
    std::vector<std::string> Notes;
};

TEST(UdpReplyFilter, TakesRepliesByTheRules) {
    // In a mismatch note each pair is the byte received, then the byte expected: 1, 0 against
    // 0x0102 gives \x01/\x01 and \0/\x02. A repeat is judged against the last reply taken: after 7
    // and then 3 under one tag, a 7 passes again, hence "BDE".
    const TCase cases[] = {
        {"without a reply identifier any bytes pass; the first numbers are never a repeat",
         0,
         true,
         {{Reply(0, 0, 0, 0xFF, "A")}, {Reply(0xFF, 0xEE, 0, 0, "B")}, {Reply(0x12, 0x34, 9, 1, "C")}},
         "ABC",
         {}},
        {"identifier bytes are checked high byte first and mismatches noted",
         0x0102,
         true,
         {{Reply(0, 0, 1, 1, "x")},
          {Reply(1, 2, 1, 2, "A")},
          {Reply(1, 0, 1, 3, "y")},
          {Reply(2, 1, 1, 4, "z")}},
         "A",
         {Bytes("Mismatch: Cmd \0/\x01 Data \0/\x02"), Bytes("Mismatch: Cmd \x01/\x01 Data \0/\x02"),
          "Mismatch: Cmd \x02/\x01 Data \x01/\x02"}},
        {"a repeat of tag and number is dropped, a late older number is taken",
         0,
         true,
         {{Reply(0, 0, 5, 7, "B")},
          {Reply(0, 0, 5, 7, "C")},
          {Reply(0, 0, 5, 3, "D")},
          {Reply(0, 0, 5, 7, "E")}},
         "BDE",
         {"Duplicate: 7"}},
        {"a restarted server numbers from 0 again, under the tag of a new request",
         0,
         true,
         {{Reply(0, 0, 3, 0, "old")}, {Reply(0, 0, 4, 0, "new")}, {Reply(0, 0, 4, 0, "again")}},
         "oldnew",
         {"Duplicate: 0"}},
        {"one block under one tag counts on through the wrap of its numbers",
         0,
         true,
         {{Reply(0, 0, 8, 254, "a")},
          {Reply(0, 0, 8, 255, "b")},
          {Reply(0, 0, 8, 0, "c")},
          {Reply(0, 0, 8, 1, "d")}},
         "abcd",
         {}},
        {"under five bytes is silence and leaves the last numbers alone",
         0,
         true,
         {{""}, {"\x01"}, {std::string("\0\0\0", 3)}, {Reply(0, 0, 2, 5, "")}, {Reply(0, 0, 2, 5, "F")}},
         "F",
         {}},
        {"output bytes pass unchanged, NUL included",
         0,
         true,
         {{Reply(0, 0, 1, 1, std::string("\0\r\xff", 3))}},
         std::string("\0\r\xff", 3),
         {}},
        {"strangers are dropped without a note and leave the last numbers alone",
         0x0102,
         true,
         {{Reply(1, 2, 1, 1, "S"), Other},
          {Reply(1, 2, 1, 1, "S"), OtherPort},
          {Reply(1, 2, 1, 1, "T")},
          {Reply(0, 0, 1, 2, "S"), Other},
          {Reply(1, 2, 1, 2, "U")}},
         "TU",
         {}},
        {"a multicast link keeps the first server whose reply it takes",
         0x0102,
         false,
         {{Reply(1, 2, 1, 1, ""), Other},
          {Reply(0, 0, 1, 1, "x"), Other},
          {Reply(1, 2, 1, 1, "A")},
          {Reply(1, 2, 1, 2, "S"), Other},
          {Reply(1, 2, 1, 2, "B")}},
         "AB",
         {Bytes("Mismatch: Cmd \0/\x01 Data \0/\x02")}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new server and filter for each case, so no sequence number is carried over. The filter
        // writes the server it learns into this object, so the object has to outlive it.
        TVexUdpServer server;
        if (c.ServerKnown) server.Set(Server.Endpoint());
        std::vector<std::string> notes;
        TVexUdpReplyFilter filter(c.ReplyId, server,
                                  [&notes](const std::string& line) { notes.push_back(line); });
        std::string data;
        for (const TDatagram& d : c.Datagrams)
            if (const std::optional<TVexBytes> taken =
                    filter.Take(d.Bytes, d.From.Endpoint()))
                data += *taken;
        EXPECT_EQ(data, c.Data);
        EXPECT_EQ(notes, c.Notes);
        // Holds for the multicast case too: a silent reply and a mismatch from Other must not
        // settle the choice, so the link ends up with Server.
        ASSERT_TRUE(server.Known());
        EXPECT_TRUE(server.Is(Server.Endpoint()));
    }
}

TEST(UdpReplyFilter, WithoutANoteSinkTheRulesStillHold) {
    TVexUdpServer server;
    TVexUdpReplyFilter filter(0x0102, server);
    // One call for each rule that would write a note, here the mismatch and below the repeat, with
    // a good reply between them.
    EXPECT_FALSE(filter.Take(Reply(0, 0, 1, 1, "x"), Server.Endpoint()));
    EXPECT_EQ(filter.Take(Reply(1, 2, 1, 1, "y"), Server.Endpoint()), "y");
    EXPECT_FALSE(filter.Take(Reply(1, 2, 1, 1, "y"), Server.Endpoint()));
}

// While a multicast link opens it notes every server whose well-formed reply reached it, once each and in
// the order of their first replies, so that it can ask the next when the first is not its device. Noting
// ends when the link serves; turning it on again starts afresh.
TEST(UdpReplyFilter, AMulticastLinkNotesEveryServerThatAnswered) {
    const TSender third{"192.0.2.9", 16385};
    TVexUdpServer server;
    // Turned on before the first reply, since what arrives earlier would not be noted.
    server.Collect(true);
    TVexUdpReplyFilter filter(0x0102, server);
    EXPECT_EQ(filter.Take(Reply(1, 2, 1, 1, "A"), Server.Endpoint()), "A");
    // The link already belongs to Server, so the data is refused, but the sender still counts as
    // one that answered.
    EXPECT_FALSE(filter.Take(Reply(1, 2, 1, 1, "B"), Other.Endpoint()));
    EXPECT_FALSE(filter.Take(Reply(0, 0, 1, 1, "C"), third.Endpoint())); // another protocol's identifier
    EXPECT_FALSE(filter.Take(Reply(1, 2, 1, 1, ""), third.Endpoint()));  // silence
    // A second reply from the same sender, with a new number, must not add it again.
    EXPECT_FALSE(filter.Take(Reply(1, 2, 1, 2, "D"), Other.Endpoint()));
    // The same address with another port is a server of its own in the list.
    EXPECT_FALSE(filter.Take(Reply(1, 2, 1, 1, "E"), OtherPort.Endpoint()));
    EXPECT_EQ(filter.Take(Reply(1, 2, 1, 2, "F"), Server.Endpoint()), "F");
    const std::vector<TVexEndpoint> answered = {Server.Endpoint(), Other.Endpoint(), OtherPort.Endpoint()};
    EXPECT_EQ(server.AnsweredSoFar(), answered);
    // Ends the noting but keeps the list, so it can still be read; the good reply from third below
    // must not get into it.
    server.Collect(false);
    filter.Take(Reply(1, 2, 1, 1, "G"), third.Endpoint());
    EXPECT_EQ(server.AnsweredSoFar(), answered);
    // Turning it on again empties the list at once, before a new reply arrives.
    server.Collect(true);
    EXPECT_TRUE(server.AnsweredSoFar().empty());
}

} // namespace
