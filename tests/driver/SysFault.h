#pragma once
// Faults on demand in the system calls of the serial port, the lock files and the UDP socket: while a
// TSysFault lives, its rules make the Nth matching call fail with an errno or transfer less than asked.
// Declare it before the objects under test, so they are gone before it puts the system's table back.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/VexSys.h"

namespace vextest {

enum class ESys {
    Open,
    Close,
    Read,
    Write,
    Ioctl,
    Poll,
    Mkdir,
    Link,
    Unlink,
    Socket,
    SendMsg,
    SendMmsg,
    RecvMsg
};

inline const char* SysName(ESys call) {
    static const char* const names[] = {"open", "close",  "read",   "write",   "ioctl",    "poll",   "mkdir",
                                        "link", "unlink", "socket", "sendmsg", "sendmmsg", "recvmsg"};
    return names[static_cast<int>(call)];
}

// One fault: from the Nth call of Call that matches Path on, Times calls (-1: every one) fail with Error,
// or, with Error 0, transfer at most Short bytes (read, write) or datagrams (sendmmsg). Nth 0: dormant
// until TSysFault::Arm, then from the next matching call on.
struct TSysRule {
    TSysRule(ESys call, int nth = 1, int error = 0, size_t shortTo = 0, int times = 1, std::string path = {})
        : Call(call), Nth(nth), Error(error), Short(shortTo), Times(times), Path(std::move(path)) {}

    ESys Call;
    int Nth;
    int Error;
    size_t Short;
    int Times;
    // Calls on a path that holds this text, or on a descriptor opened from one ("socket" for the UDP
    // socket); empty: any.
    std::string Path;
};

class TSysFault {
public:
    explicit TSysFault(std::vector<TSysRule> rules)
        : FRules(std::move(rules)), FSeen(FRules.size()), FHits(FRules.size()), FArmed(FRules.size()) {
        Active().store(this);
        FPrevious = VexSetSys(&Table);
    }
    ~TSysFault() {
        VexSetSys(FPrevious);
        Active().store(nullptr);
    }
    TSysFault(const TSysFault&) = delete;
    TSysFault& operator=(const TSysFault&) = delete;

    // Wakes dormant rule i: the next call it matches is its first.
    void Arm(size_t i) {
        const std::lock_guard guard(FLock);
        FSeen.at(i) = 0;
        FArmed.at(i) = true;
    }
    // Calls on fd match the rules of path origin from now on: it tells apart descriptors that look alike
    // (the server's socket and a client's).
    void Name(int fd, const std::string& origin) { Opened(fd, origin); }

    // How often rule i has struck so far: a test checks that its fault happened at all.
    int Hits(size_t i) const {
        const std::lock_guard guard(FLock);
        return FHits.at(i);
    }

private:
    struct TVerdict {
        int Error = 0;
        size_t Limit = static_cast<size_t>(-1);
    };

    static std::atomic<TSysFault*>& Active() {
        static std::atomic<TSysFault*> active{nullptr};
        return active;
    }
    static const TVexSys& Real() { return VexSystemCalls; }

    // Counts the call for every rule it matches; the first rule that strikes decides.
    TVerdict Judge(ESys call, const std::string& path) {
        const std::lock_guard guard(FLock);
        TVerdict verdict;
        bool struck = false;
        for (size_t i = 0; i < FRules.size(); ++i) {
            const TSysRule& rule = FRules[i];
            if (rule.Call != call || (!rule.Path.empty() && path.find(rule.Path) == std::string::npos))
                continue;
            if (rule.Nth == 0 && !FArmed[i]) continue;
            const int seen = ++FSeen[i];
            const int nth = rule.Nth == 0 ? 1 : rule.Nth;
            if (struck || seen < nth || (rule.Times >= 0 && seen >= nth + rule.Times)) continue;
            struck = true;
            ++FHits[i];
            verdict.Error = rule.Error;
            if (rule.Error == 0) verdict.Limit = rule.Short;
        }
        return verdict;
    }
    std::string Origin(int fd) {
        const std::lock_guard guard(FLock);
        const auto found = FOrigins.find(fd);
        return found == FOrigins.end() ? std::string() : found->second;
    }
    void Opened(int fd, const std::string& origin) {
        const std::lock_guard guard(FLock);
        if (fd >= 0) FOrigins[fd] = origin;
    }
    static TVerdict JudgeFd(ESys call, int fd) {
        TSysFault* self = Active().load();
        return self ? self->Judge(call, self->Origin(fd)) : TVerdict{};
    }
    static TVerdict JudgePath(ESys call, const char* path) {
        TSysFault* self = Active().load();
        return self ? self->Judge(call, path) : TVerdict{};
    }
    template <class T> static T Fail(int error) {
        errno = error;
        return static_cast<T>(-1);
    }

    static int Open(const char* path, int flags, mode_t mode) {
        if (const TVerdict v = JudgePath(ESys::Open, path); v.Error) return Fail<int>(v.Error);
        const int fd = Real().Open(path, flags, mode);
        if (TSysFault* self = Active().load()) self->Opened(fd, path);
        return fd;
    }
    static int Close(int fd) {
        if (const TVerdict v = JudgeFd(ESys::Close, fd); v.Error) return Fail<int>(v.Error);
        return Real().Close(fd);
    }
    static ssize_t Read(int fd, void* buffer, size_t size) {
        const TVerdict v = JudgeFd(ESys::Read, fd);
        if (v.Error) return Fail<ssize_t>(v.Error);
        return Real().Read(fd, buffer, std::min(size, std::max<size_t>(v.Limit, 1)));
    }
    static ssize_t Write(int fd, const void* data, size_t size) {
        const TVerdict v = JudgeFd(ESys::Write, fd);
        if (v.Error) return Fail<ssize_t>(v.Error);
        return Real().Write(fd, data, std::min(size, std::max<size_t>(v.Limit, 1)));
    }
    static int Ioctl(int fd, unsigned long request, void* argument) {
        if (const TVerdict v = JudgeFd(ESys::Ioctl, fd); v.Error) return Fail<int>(v.Error);
        return Real().Ioctl(fd, request, argument);
    }
    static int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
        if (const TVerdict v = JudgeFd(ESys::Poll, count ? fds[0].fd : -1); v.Error)
            return Fail<int>(v.Error);
        return Real().Poll(fds, count, timeoutMs);
    }
    static int Mkdir(const char* path, mode_t mode) {
        if (const TVerdict v = JudgePath(ESys::Mkdir, path); v.Error) return Fail<int>(v.Error);
        return Real().Mkdir(path, mode);
    }
    static int Link(const char* from, const char* to) {
        if (const TVerdict v = JudgePath(ESys::Link, to); v.Error) return Fail<int>(v.Error);
        return Real().Link(from, to);
    }
    static int Unlink(const char* path) {
        if (const TVerdict v = JudgePath(ESys::Unlink, path); v.Error) return Fail<int>(v.Error);
        return Real().Unlink(path);
    }
    static int Socket(int domain, int type, int protocol) {
        if (const TVerdict v = JudgePath(ESys::Socket, "socket"); v.Error) return Fail<int>(v.Error);
        const int fd = Real().Socket(domain, type, protocol);
        if (TSysFault* self = Active().load()) self->Opened(fd, "socket");
        return fd;
    }
    static ssize_t SendMsg(int fd, const msghdr* message, int flags) {
        if (const TVerdict v = JudgeFd(ESys::SendMsg, fd); v.Error) return Fail<ssize_t>(v.Error);
        return Real().SendMsg(fd, message, flags);
    }
    static int SendMmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
        const TVerdict v = JudgeFd(ESys::SendMmsg, fd);
        if (v.Error) return Fail<int>(v.Error);
        const size_t limit = std::min<size_t>(count, std::max<size_t>(v.Limit, 1));
        return Real().SendMmsg(fd, messages, static_cast<unsigned int>(limit), flags);
    }
    static ssize_t RecvMsg(int fd, msghdr* message, int flags) {
        if (const TVerdict v = JudgeFd(ESys::RecvMsg, fd); v.Error) return Fail<ssize_t>(v.Error);
        return Real().RecvMsg(fd, message, flags);
    }

    static constexpr TVexSys Table = {Open, Close,  Read,   Write,   Ioctl,    Poll,   Mkdir,
                                      Link, Unlink, Socket, SendMsg, SendMmsg, RecvMsg};

    const std::vector<TSysRule> FRules;
    mutable std::mutex FLock;
    std::vector<int> FSeen;              // with FLock: matching calls so far, per rule
    std::vector<int> FHits;              // with FLock: calls struck, per rule
    std::vector<bool> FArmed;            // with FLock: dormant rules woken by Arm
    std::map<int, std::string> FOrigins; // with FLock: what each descriptor was opened from
    const TVexSys* FPrevious = nullptr;
};

} // namespace vextest
