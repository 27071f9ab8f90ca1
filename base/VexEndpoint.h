#pragma once
#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <cstring>
#include <type_traits>
#include <sys/socket.h>

// An IPv4 or IPv6 address, or none. An IPv4-mapped IPv6 address (::ffff:192.0.2.1) is taken as the
// IPv4 address it carries, so one client reached over a dual-stack socket is one client.
class TVexAddress {
public:
    enum class EFamily : uint8_t { None, V4, V6 };

    TVexAddress() = default;
    // From host byte order.
    static TVexAddress V4(uint32_t address);
    // Sixteen bytes in network order; a mapped IPv4 address becomes that IPv4 address.
    static TVexAddress V6(const std::array<uint8_t, 16>& bytes, uint32_t scope = 0);
    // "192.0.2.1", "2001:db8::1", "fe80::1%eth0" (a scope by interface name or number); no brackets.
    static std::optional<TVexAddress> Parse(std::string_view text);
    static TVexAddress Any(EFamily family);

    EFamily Family() const { return FFamily; }
    bool Empty() const { return FFamily == EFamily::None; }
    bool IsV4() const { return FFamily == EFamily::V4; }
    bool IsV6() const { return FFamily == EFamily::V6; }
    // AF_INET, AF_INET6 or AF_UNSPEC.
    int SystemFamily() const;
    // Host byte order; 0 unless IPv4.
    uint32_t V4Address() const;
    // IPv4 in the first four bytes, IPv6 in all sixteen (network order).
    const std::array<uint8_t, 16>& Bytes() const { return FBytes; }
    // The sixteen bytes as IPv6 writes them (network order): an IPv4 address mapped (::ffff:192.0.2.1),
    // none all zero.
    std::array<uint8_t, 16> V6Bytes() const;
    uint32_t Scope() const { return FScope; }
    bool IsAny() const;
    bool IsLoopback() const;
    bool IsMulticast() const;
    // Whether the first bits of this address equal those of prefix (same family; bits up to 32 or 128).
    bool InPrefix(const TVexAddress& prefix, unsigned bits) const;
    // "192.0.2.1", "2001:db8::1", "fe80::1%2" (the scope as the interface's name when it has one).
    std::string Text() const;

    auto operator<=>(const TVexAddress&) const = default;
    bool operator==(const TVexAddress&) const = default;

private:
    EFamily FFamily = EFamily::None;
    uint32_t FScope = 0;
    std::array<uint8_t, 16> FBytes{};
};

// An address and a UDP or TCP port: how the server names a client, a holder, a remote server or its
// own socket. Comparable and hashable, so it can key a table of clients.
class TVexEndpoint {
public:
    TVexEndpoint() = default;
    TVexEndpoint(const TVexAddress& address, uint16_t port) : FAddress(address), FPort(port) {}
    // Host byte order address, as the IPv4 socket calls give it.
    static TVexEndpoint V4(uint32_t address, uint16_t port) { return {TVexAddress::V4(address), port}; }
    // "192.0.2.1:16385" or "[2001:db8::1]:16385"; the port is required and 0..65535.
    static std::optional<TVexEndpoint> Parse(std::string_view text);
    // From what the system gave (recvmsg, accept, getsockname); none for another family or a short one.
    static std::optional<TVexEndpoint> FromSystem(const sockaddr* address, socklen_t size);

    const TVexAddress& Address() const { return FAddress; }
    uint16_t Port() const { return FPort; }
    bool Empty() const { return FAddress.Empty(); }
    // The system's form, of the address's own family; with asV6 an IPv4 address is written mapped, for
    // an IPv6 socket that serves both. The size written, 0 when there is no address.
    socklen_t ToSystem(sockaddr_storage& out, bool asV6 = false) const;
    // "192.0.2.1:16385", "[2001:db8::1]:16385"; "" when empty.
    std::string Text() const;
    size_t Hash() const;

    auto operator<=>(const TVexEndpoint&) const = default;
    bool operator==(const TVexEndpoint&) const = default;

private:
    TVexAddress FAddress;
    uint16_t FPort = 0;
};

template <> struct std::hash<TVexEndpoint> {
    size_t operator()(const TVexEndpoint& endpoint) const noexcept { return endpoint.Hash(); }
};

template <> struct std::hash<TVexAddress> {
    size_t operator()(const TVexAddress& address) const noexcept { return TVexEndpoint(address, 0).Hash(); }
};

// A small value that one thread replaces while others read it, with no lock and no allocation: a
// sequence lock over atomic words. Writers must not run at once (one thread writes, or the writers
// hold a lock of their own); a reader never waits for a writer that is not inside Store, and retries
// only while one is. T is trivially copyable (an endpoint, a route).
template <class T> class TVexAtomicValue {
public:
    static_assert(std::is_trivially_copyable_v<T>, "copied word by word");

    TVexAtomicValue() { Store(T{}); }
    explicit TVexAtomicValue(const T& value) { Store(value); }
    TVexAtomicValue(const TVexAtomicValue&) = delete;
    TVexAtomicValue& operator=(const TVexAtomicValue&) = delete;

    // No fences (which the thread sanitizer cannot follow): each word is stored with release, so a reader
    // that sees a new word also sees the odd count stored before it; each is loaded with acquire, so the
    // second look at the count comes after the words. On x86 all of these are plain moves.
    void Store(const T& value) {
        std::array<uint64_t, Words> words{};
        std::memcpy(words.data(), &value, sizeof value);
        const uint64_t sequence = FSequence.load(std::memory_order_relaxed);
        FSequence.store(sequence + 1, std::memory_order_relaxed); // odd: a write is under way
        for (size_t i = 0; i < Words; ++i) FWords[i].store(words[i], std::memory_order_release);
        FSequence.store(sequence + 2, std::memory_order_release);
    }

    T Load() const {
        std::array<uint64_t, Words> words;
        for (;;) {
            const uint64_t before = FSequence.load(std::memory_order_acquire);
            if (before & 1) continue; // a writer is inside Store: it leaves within a few stores
            for (size_t i = 0; i < Words; ++i) words[i] = FWords[i].load(std::memory_order_acquire);
            if (FSequence.load(std::memory_order_relaxed) == before) break;
        }
        T value;
        std::memcpy(static_cast<void*>(&value), words.data(), sizeof value);
        return value;
    }

private:
    static constexpr size_t Words = (sizeof(T) + 7) / 8;
    std::atomic<uint64_t> FSequence{0};
    std::array<std::atomic<uint64_t>, Words> FWords{};
};

using TVexAtomicEndpoint = TVexAtomicValue<TVexEndpoint>;

// Where a datagram goes and the local address it leaves from (none: the system's choice).
struct TVexRoute {
    TVexEndpoint To;
    TVexAddress From;

    bool Empty() const { return To.Empty(); }
    bool operator==(const TVexRoute&) const = default;
};
