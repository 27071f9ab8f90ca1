#include "driver/VexUdpReply.h"

#include <algorithm>
#include <utility>

namespace {

// The two identifier bytes every reply must begin with, high byte first; none for 0 (no check).
TVexBytes IdBytes(uint32_t replyId) {
    if (replyId == 0) return {};
    return {static_cast<char>((replyId >> 8) & 0xFF), static_cast<char>(replyId & 0xFF)};
}

} // namespace

bool TVexUdpServer::Is(const TVexEndpoint& from) const {
    const TVexEndpoint own = Get();
    if (own.Empty() || from.Port() != own.Port()) return false;
    const TVexAddress& a = from.Address();
    const TVexAddress& b = own.Address();
    return a == b || (a.IsV4() && b.IsV4() && a.IsLoopback() && b.IsLoopback());
}

void TVexUdpServer::Collect(bool on) {
    if (on) {
        std::lock_guard guard(FAnsweredLock);
        FAnswered.clear();
    }
    FCollecting = on;
}

void TVexUdpServer::Answered(const TVexEndpoint& from) {
    if (!FCollecting.load(std::memory_order_relaxed)) return;
    std::lock_guard guard(FAnsweredLock);
    if (FAnswered.size() >= MaxAnswered ||
        std::find(FAnswered.begin(), FAnswered.end(), from) != FAnswered.end())
        return;
    FAnswered.push_back(from);
}

std::vector<TVexEndpoint> TVexUdpServer::AnsweredSoFar() const {
    std::lock_guard guard(FAnsweredLock);
    return FAnswered;
}

// -------------------------------------------------------------------------------------------------------

TVexUdpReplyFilter::TVexUdpReplyFilter(uint32_t replyId, TVexUdpServer& server, TNote note)
    : ExpectedId(IdBytes(replyId)), Server(server), Note(std::move(note)) {}

std::optional<TVexBytes> TVexUdpReplyFilter::Take(const TVexBytes& datagram, const TVexEndpoint& from) {
    if (datagram.size() < HeaderSize + 1) return std::nullopt;
    // Replies from anyone but the link's server would be mixed into its device output.
    if (Server.Known() && !Server.Is(from)) {
        if (CarriesId(datagram)) Server.Answered(from);
        return std::nullopt;
    }
    if (!CarriesId(datagram)) {
        if (Note)
            Note(std::string("Mismatch: Cmd ") + datagram[0] + "/" + ExpectedId[0] + " Data " + datagram[1] +
                 "/" + ExpectedId[1]);
        return std::nullopt;
    }
    // A repeat carries the same tag as well: a server that restarted numbers its replies from 0 again,
    // but answers a request with a tag it has not answered before.
    const int32_t tag = static_cast<uint8_t>(datagram[2]);
    const int32_t sequence = static_cast<uint8_t>(datagram[3]);
    if (tag == LastTag && sequence == LastSequence) {
        if (Note) Note("Duplicate: " + std::to_string(LastSequence));
        return std::nullopt;
    }
    LastTag = tag;
    LastSequence = sequence;
    // The first server that answers a multicast request is the one the link asks first.
    if (!Server.Known()) Server.Set(from);
    Server.Answered(from);
    return datagram.substr(HeaderSize);
}

bool TVexUdpReplyFilter::CarriesId(const TVexBytes& datagram) const {
    return ExpectedId.empty() || (datagram[0] == ExpectedId[0] && datagram[1] == ExpectedId[1]);
}
