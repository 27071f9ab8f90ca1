/*
 * Serves observers: clients that subscribe over UDP and get copies of the server's replies. A
 * subscriber is first sent a cookie and enters the table only when a keep-alive brings that cookie
 * back; further keep-alives hold its place until it leaves or Expire drops it. Copy puts replies
 * in a bounded queue and signals, and Send empties that queue to all observers in the table. FLock
 * guards the table and FQueueLock the queue, and neither is held during a send. FObserving repeats
 * the table's size so that Copy can return early without taking FLock.
 */
#include "server/VexObservers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>

#include "server/VexBoundSocket.h"

namespace VexServer {

namespace VexObserveWire {
// Handle reads the same layout back: three bytes of Magic, the letter at index 3, the body from
// index 4.
std::string Message(char letter, std::string_view body) {
    std::string out(Magic);
    out += letter;
    out += body;
    return out;
}
} // namespace VexObserveWire

namespace {
// b must lie in 1..63, since a shift by 64 is undefined.
uint64_t Rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// The steps build on each other's results, so their order is part of the hash.
void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
}

// Takes at most 8 bytes and gives the same value on any host: the bytes 01 02 yield 0x0201. With n
// at 0 the result is 0.
uint64_t LittleEndian(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}
} // namespace

// SipHash-2-4: two rounds for each 8-byte word and four at the end. The 64-bit result cannot be
// foretold without the key, which is what the cookies rest on.
uint64_t VexSipHash(const std::array<uint64_t, 2>& key, std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const size_t whole = data.size() / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = LittleEndian(p + i, 8);
        v3 ^= m;
        SipRound(v0, v1, v2, v3);
        SipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word carries the 0 to 7 bytes left over and, in its top byte, the length modulo
    // 256. For 20 bytes, whole is 16, four bytes fill the low end and 20 goes on top.
    const uint64_t last = (uint64_t{data.size()} << 56) | LittleEndian(p + whole, data.size() - whole);
    v3 ^= last;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// The limit is capped at MaxLimit because Send gathers the endpoints in an array of that size.
// windowMs must not be 0, as Period divides by it.
TVexObservers::TVexObservers(size_t limit, uint32_t windowMs, std::function<bool(const TVexAddress&)> admits,
                             std::function<void(const std::string&)> said)
    : FLimit(std::min(limit, MaxLimit)), FWindow(std::chrono::milliseconds(windowMs)), FAdmits(std::move(admits)),
      FSaid(std::move(said)) {
    // Send swaps these two vectors, so both get full capacity here and Copy never has to allocate
    // under the lock.
    FQueue.reserve(QueueSlots);
    FSending.reserve(QueueSlots);
    // A key nobody else knows: a cookie then proves that its sender received it at that address.
    if (::getrandom(FKey.data(), sizeof FKey, 0) != static_cast<ssize_t>(sizeof FKey)) {
        const auto now = static_cast<uint64_t>(TClock::now().time_since_epoch().count());
        FKey = {now ^ reinterpret_cast<uintptr_t>(this), now * 0x9E3779B97F4A7C15ULL};
    }
}

TVexObservers::~TVexObservers() = default;


// Must come before any traffic: SendTo and Send use FFd and FV6 for their datagrams.
std::error_code TVexObservers::Bind(const std::string& bind, uint16_t port) {
    return VexOpenBound(SOCK_DGRAM, bind, port, FFd, FV6);
}

uint16_t TVexObservers::LocalPort() const {
    return FFd.Valid() ? VexBoundPort(FFd.Get()) : 0;
}

// Numbers the windows since the clock's epoch: with a window of 30 s, 95 s falls in period 3.
uint64_t TVexObservers::Period(TClock::time_point now) const {
    // A cookie is good for this period and the next, two windows at least.
    return static_cast<uint64_t>(now.time_since_epoch() / FWindow);
}

std::array<char, VexObserveWire::CookieSize> TVexObservers::CookieFor(const ::TVexEndpoint& endpoint,
                                                                      uint64_t period) const {
    // Address, family, port and period all enter the hash, so a cookie fits one endpoint at one
    // time. It can be computed again when it comes back, and nothing is stored for a subscriber
    // until then.
    std::string input(endpoint.Address().Bytes().begin(), endpoint.Address().Bytes().end());
    input += static_cast<char>(endpoint.Address().Family());
    input += static_cast<char>(endpoint.Port() >> 8);
    input += static_cast<char>(endpoint.Port());
    for (int i = 0; i < 8; ++i)
        input += static_cast<char>(period >> (8 * i));
    const uint64_t hash = VexSipHash(FKey, input);
    std::array<char, VexObserveWire::CookieSize> cookie{};
    // CookieSize must not exceed the 8 bytes of the hash. Host byte order does no harm, as cookies
    // are compared only with ones made by this same object.
    std::memcpy(cookie.data(), &hash, cookie.size());
    return cookie;
}

// The result is ignored: an answer that cannot be sent at once is lost like any other datagram.
void TVexObservers::SendTo(const ::TVexEndpoint& to, const std::string& message) {
    sockaddr_storage system{};
    const socklen_t size = to.ToSystem(system, FV6);
    ::sendto(FFd.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&system), size);
}

void TVexObservers::Receive(TClock::time_point now) {
    // MSG_TRUNC makes recvfrom report the full length, so a datagram of 200 bytes returns 200 and
    // is skipped below instead of being read cut short. One call takes at most 256 turns; what
    // remains waits in the socket.
    char buffer[64];
    // Bounded by what is waiting; a flood is read at the pace it comes, each datagram a few operations.
    for (int i = 0; i < 256; ++i) {
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = ::recvfrom(FFd.Get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // EAGAIN: all taken; anything else is an error of one datagram
        }
        const auto sender = ::TVexEndpoint::FromSystem(reinterpret_cast<const sockaddr*>(&from), fromSize);
        if (!sender || static_cast<size_t>(n) > sizeof buffer) continue;
        Handle(buffer, static_cast<size_t>(n), *sender, now);
    }
}

void TVexObservers::Handle(const char* data, size_t size, const ::TVexEndpoint& from, TClock::time_point now) {
    using namespace VexObserveWire;
    if (size < 4 || std::string_view(data, 3) != Magic) return;
    if (!FAdmits(from.Address())) return; // as for requests: said by the access list, answered nothing
    const char letter = data[3];
    if (letter == Subscribe) {
        // A shorter one would make the port answer with more than it was sent.
        if (size < SubscribeSize) return;
        const auto cookie = CookieFor(from, Period(now));
        const uint32_t seconds = static_cast<uint32_t>(
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(FWindow).count()));
        // The cookie is followed by the window in whole seconds, high byte first and at least 1,
        // which tells the client how often it must be heard: 30 s goes out as 00 00 00 1e.
        std::string body(cookie.data(), cookie.size());
        for (int shift : {24, 16, 8, 0})
            body += static_cast<char>(seconds >> shift);
        SendTo(from, Message(Cookie, body));
        return;
    }
    if ((letter != KeepAlive && letter != Leave) || size != KeepAliveSize) return;
    std::array<char, CookieSize> cookie{};
    std::memcpy(cookie.data(), data + 4, CookieSize);
    std::unique_lock guard(FLock);
    // The cookie must match as well as the endpoint, so a Leave from someone who never received it
    // removes nobody.
    const auto known = std::find_if(FTable.begin(), FTable.end(),
                                    [&](const TObserver& o) { return o.Endpoint == from && o.Cookie == cookie; });
    if (letter == Leave) {
        if (known == FTable.end()) return;
        FTable.erase(known);
        FObserving = FTable.size();
        guard.unlock();
        if (FSaid) FSaid("Server: observer " + from.Text() + " left");
        return;
    }
    if (known != FTable.end()) {
        // The period is not checked here: an observer in the table keeps its first cookie for as
        // long as it keeps sending.
        known->Seen = now;
        // The lock is released before sending or reporting, so Send and Expire do not wait for
        // either.
        guard.unlock();
        SendTo(from, Message(State, std::string(1, static_cast<char>(StateObserving))));
        return;
    }
    const uint64_t period = Period(now);
    // With a window of 30 s, a cookie made at 59 s (period 1) still passes at 89 s (period 2) and
    // fails from 90 s (period 3).
    if (cookie != CookieFor(from, period) && cookie != CookieFor(from, period - 1)) return;
    // The same endpoint with an older cookie: a restarted observer on the same port takes its place.
    std::erase_if(FTable, [&](const TObserver& o) { return o.Endpoint == from; });
    // Set already here because the refusal below returns early. As the old entry went first, a
    // restarted observer finds room even when the table was full.
    FObserving = FTable.size();
    if (FTable.size() >= FLimit) {
        guard.unlock();
        SendTo(from, Message(State, std::string(1, static_cast<char>(StateFull))));
        if (FSaid) FSaid("Server: observer " + from.Text() + " refused, " + std::to_string(FLimit) + " observe already");
        return;
    }
    FTable.push_back({from, cookie, now});
    FObserving = FTable.size();
    guard.unlock();
    SendTo(from, Message(State, std::string(1, static_cast<char>(StateObserving))));
    if (FSaid) FSaid("Server: observer " + from.Text() + " subscribed");
}

// Returns when the next observer runs out, or nothing when the table is empty. With a window of 30
// s and observers last seen at 10 s and 25 s, a call at 35 s keeps both and returns 40 s.
std::optional<TVexObservers::TClock::time_point> TVexObservers::Expire(TClock::time_point now) {
    // Collected under the lock and reported after it is released.
    std::vector<::TVexEndpoint> gone;
    std::optional<TClock::time_point> next;
    {
        std::lock_guard guard(FLock);
        std::erase_if(FTable, [&](const TObserver& o) {
            if (now - o.Seen <= FWindow) return false;
            gone.push_back(o.Endpoint);
            return true;
        });
        for (const TObserver& o : FTable)
            if (!next || o.Seen + FWindow < *next) next = o.Seen + FWindow;
        FObserving = FTable.size();
    }
    if (FSaid)
        for (const ::TVexEndpoint& e : gone)
            FSaid("Server: observer " + e.Text() + " sent no keep-alive, dropped");
    return next;
}

size_t TVexObservers::Count() const {
    std::lock_guard guard(FLock);
    return FTable.size();
}

void TVexObservers::Copy(const TCopy* copies, size_t count) {
    // The relaxed read may miss an observer that is just joining, which costs it a few early
    // copies and nothing more.
    if (count == 0 || FObserving.load(std::memory_order_relaxed) == 0) return;
    size_t taken = 0;
    bool wasEmpty = false;
    {
        std::lock_guard guard(FQueueLock);
        wasEmpty = FQueue.empty();
        for (; taken < count && FQueue.size() < QueueSlots; ++taken) {
            const TCopy& c = copies[taken];
            // A copy skipped here still advances taken, so it is not counted as lost.
            if (c.HeadSize + c.DataSize > sizeof(TSlot::Bytes)) continue; // never: replies are cut to fit
            TSlot& slot = FQueue.emplace_back();
            std::memcpy(slot.Bytes.data(), c.Head, c.HeadSize);
            std::memcpy(slot.Bytes.data() + c.HeadSize, c.Data, c.DataSize);
            // The size is kept in one byte, so Bytes may hold at most 255.
            slot.Size = static_cast<uint8_t>(c.HeadSize + c.DataSize);
        }
    }
    // Losses count per observer: 3 copies that found no slot, with 2 observers, add 6.
    if (taken < count) FLost.fetch_add((count - taken) * FObserving.load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
    // Only the step from empty to filled signals; later copies ride along until Send takes the
    // queue.
    if (wasEmpty && taken > 0) FQueued.Signal();
}

void TVexObservers::Send() {
    // Reset must come before the swap. The other way round, it could wipe the signal for a copy
    // queued in between, and with the queue no longer empty Copy would not signal again.
    FQueued.Reset();
    {
        std::lock_guard guard(FQueueLock);
        // FSending is empty here, so the queue gets back an empty vector and the lock is held only
        // for the exchange. FSending itself has no lock, so Send must run on one thread at a time.
        FSending.swap(FQueue);
    }
    const size_t count = FSending.size();
    if (count == 0) return;
    std::array<::TVexEndpoint, MaxLimit> to;
    size_t observers = 0;
    {
        std::lock_guard guard(FLock);
        // Sending works from this copy, so an observer that leaves meanwhile may still get the
        // current batch.
        for (const TObserver& o : FTable)
            to[observers++] = o.Endpoint;
    }
    constexpr size_t Batch = 64;
    std::array<iovec, Batch> iov;
    std::array<mmsghdr, Batch> messages;
    for (size_t k = 0; k < observers; ++k) {
        sockaddr_storage system{};
        const socklen_t size = to[k].ToSystem(system, FV6);
        size_t sent = 0;
        for (size_t first = 0; first < count; first += Batch) {
            // 150 queued copies go out as 64, 64 and 22.
            const size_t n = std::min(Batch, count - first);
            for (size_t i = 0; i < n; ++i) {
                iov[i] = {FSending[first + i].Bytes.data(), FSending[first + i].Size};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &system;
                messages[i].msg_hdr.msg_namelen = size;
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Never waits: a full send buffer loses the rest of this batch for this observer alone.
            size_t done = 0;
            while (done < n) {
                const int r = ::sendmmsg(FFd.Get(), messages.data() + done, static_cast<unsigned>(n - done),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                // sendmmsg may take only part of the batch; the next turn goes on from the first
                // message not yet sent.
                done += static_cast<size_t>(r);
            }
            sent += done;
        }
        FSent.fetch_add(sent, std::memory_order_relaxed);
        FLost.fetch_add(count - sent, std::memory_order_relaxed);
    }
    // Keeps the capacity, which the next swap hands back to Copy.
    FSending.clear();
}

} // namespace VexServer
