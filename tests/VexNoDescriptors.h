#pragma once
#include <sys/resource.h>
#include <unistd.h>

// While it lives, no new descriptor fits below the process's limit: every call that would make one fails
// with EMFILE, as on a system that ran out. The limit goes back when it goes.
class TVexNoNewDescriptors {
public:
    TVexNoNewDescriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &FOld) != 0) return;
        const int lowest = ::dup(0);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit tight = FOld;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        FOk = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~TVexNoNewDescriptors() { Restore(); }
    TVexNoNewDescriptors(const TVexNoNewDescriptors&) = delete;
    TVexNoNewDescriptors& operator=(const TVexNoNewDescriptors&) = delete;

    bool Ok() const { return FOk; }
    void Restore() {
        if (FOk) ::setrlimit(RLIMIT_NOFILE, &FOld);
        FOk = false;
    }

private:
    rlimit FOld{};
    bool FOk = false;
};
