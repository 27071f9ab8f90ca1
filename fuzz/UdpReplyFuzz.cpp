// The UDP link's reply rules on datagrams from several senders: what is queued is exactly the output of
// a reply from the link's server with the expected identifier bytes that does not repeat the reply
// taken before it; only mismatches and repeats are noted, and a datagram taken once is never taken
// again right after.
//
// Input: two bytes of reply identifier, one byte whose low bit says whether the server is known (an
// addressed server) or learnt (multicast), then datagrams, each a length byte (mod 72), a sender byte
// (mod 4) and that many bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/VexUdpReply.h"
#include "fuzz/FuzzCheck.h"

namespace {

TVexEndpoint Sender(const char* address, uint16_t port) {
    return {*TVexAddress::Parse(address), port};
}

// The server, the same host by another loopback address, another port on it and another host.
const TVexEndpoint Senders[] = {Sender("127.0.0.1", 16385), Sender("127.0.0.9", 16385),
                                Sender("127.0.0.1", 16386), Sender("2001:db8::4", 16385)};

bool SameHost(size_t a, size_t b) {
    return Senders[a].Port() == Senders[b].Port() && (a == b || (a <= 1 && b <= 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t replyId = (uint32_t{data[0]} << 8) | data[1];
    const bool known = (data[2] & 1) != 0;
    TVexUdpServer server;
    if (known) server.Set(Senders[0]);
    std::vector<std::string> notes;
    TVexUdpReplyFilter filter(replyId, server, [&notes](const std::string& line) { notes.push_back(line); });

    std::optional<size_t> kept; // sender index the link talks to
    if (known) kept = 0;
    int32_t lastTag = -1, lastSequence = -1;
    std::string log;
    for (size_t at = 3; at + 2 <= size;) {
        const size_t length = data[at] % 72;
        const size_t from = data[at + 1] % 4;
        at += 2;
        const std::string datagram(reinterpret_cast<const char*>(data) + at, std::min(length, size - at));
        at += datagram.size();
        log += " [" + std::to_string(from) + "] '" + vexfuzz::Escaped(datagram) + "'";
        const std::string what =
            "reply id " + std::to_string(replyId) + (known ? "" : " multicast") + ":" + log;

        // The rules, in their order.
        const bool silence = datagram.size() < 5;
        const bool stranger = !silence && kept && !SameHost(*kept, from);
        const bool mismatch = !silence && !stranger && replyId != 0 &&
                              (static_cast<uint8_t>(datagram[0]) != (replyId >> 8) ||
                               static_cast<uint8_t>(datagram[1]) != (replyId & 0xFF));
        const bool repeat = !silence && !stranger && !mismatch &&
                            static_cast<uint8_t>(datagram[2]) == lastTag &&
                            static_cast<uint8_t>(datagram[3]) == lastSequence;
        const bool take = !silence && !stranger && !mismatch && !repeat;
        std::optional<std::string> note;
        if (mismatch) note = "Mismatch: ";
        if (repeat) note = "Duplicate: " + std::to_string(lastSequence);

        notes.clear();
        const std::optional<TVexBytes> taken =
            filter.Take(datagram, Senders[from]);
        VEX_FUZZ_CHECK(taken.has_value() == take, what + (take ? ": dropped" : ": taken"));
        VEX_FUZZ_CHECK(notes.size() == (note ? 1u : 0u),
                       what + ": " + std::to_string(notes.size()) + " notes");
        if (note)
            VEX_FUZZ_CHECK(notes[0].rfind(*note, 0) == 0,
                           what + ": note '" + vexfuzz::Escaped(notes[0]) + "'");
        if (!take) continue;
        VEX_FUZZ_CHECK(*taken == datagram.substr(4), what + ": queued '" + vexfuzz::Escaped(*taken) + "'");
        lastTag = static_cast<uint8_t>(datagram[2]);
        lastSequence = static_cast<uint8_t>(datagram[3]);
        if (!kept) kept = from;
        VEX_FUZZ_CHECK(server.Known() && server.Is(Senders[from]),
                       what + ": the server is not the sender of the reply taken");
        // The same datagram again is a repeat.
        notes.clear();
        VEX_FUZZ_CHECK(!filter.Take(datagram, Senders[from]),
                       what + ": taken twice");
        VEX_FUZZ_CHECK(notes.size() == 1 && notes[0].rfind("Duplicate: ", 0) == 0,
                       what + ": repeat not noted");
    }
    return 0;
}
