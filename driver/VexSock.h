#pragma once
#include <cstdint>
#include <string>

#include "discovery/VexTypes.h"
#include "driver/VexThread.h"

class TVexLink;

// Why a link did not open, in the operator's words; Missing when the device itself does not exist.
struct TVexOpenFailure {
    std::string Reason;
    bool Missing = false;
};

// The six operations every transport implements and only the link calls, and a wait for input that
// transports able to notice arriving bytes make prompt.
class IVexSock {
public:
    virtual ~IVexSock() = default;
    virtual bool Open() = 0;
    virtual void Write(const TVexBytes& bytes) = 0;
    virtual int32_t Available() = 0;
    // Exactly count bytes, or raises EVexLink (leTimeOut, leAbort after Purge, leBroken).
    virtual void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) = 0;
    virtual void Purge() = 0;
    virtual void Close() = 0;
    // Waits until received bytes are waiting (Available() > 0) or timeoutMs has passed; whether bytes are
    // waiting. This fallback only sleeps, so bytes arriving meanwhile are noticed at its end.
    virtual bool WaitAvailable(uint32_t timeoutMs) {
        VexSleep(timeoutMs);
        return Available() > 0;
    }
    // Ends every wait inside the transport now and fails every later read (leAbort): the link is
    // being stopped or is broken. Never waits itself.
    virtual void Cancel() {}
    // Why the last Open failed; an empty reason when the transport cannot tell.
    virtual TVexOpenFailure OpenFailure() const { return {}; }
};

// Base of every transport: knows its owning link.
class TVexSock : public IVexSock {
public:
    explicit TVexSock(TVexLink& link) : Link(link) {}
    int32_t Available() override { return 0; }

protected:
    TVexLink& Link;
};
