#pragma once
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/VexEndpoint.h"
#include "base/VexThread.h"
#include "discovery/VexTypes.h"
#include "driver/VexSockContext.h"

// Why a link did not open, in the operator's words; Missing when the device itself does not exist.
struct TVexOpenFailure {
    std::string Reason;
    bool Missing = false;
    // The remote refused (port unreachable): nobody serves there now, and asking again soon costs a
    // datagram and holds nothing up.
    bool Refused = false;
};

// The six operations every transport implements and only the link calls, and a wait for input that
// transports able to notice arriving bytes make prompt. The link never runs Open or Close beside any
// other operation of the command side; a Purge (the link thread's, after a cancel) may run while a
// Write of another thread is under way.
class IVexSock {
public:
    virtual ~IVexSock() = default;
    // Work an Open needs that may take long, such as looking a host name up: the link runs it before
    // Open, on the same thread and holding none of its locks, and its stop (a cancel) ends it at once.
    virtual void Prepare(std::stop_token /*stop*/) {}
    virtual bool Open() = 0;
    virtual void Write(const TVexBytes& bytes) = 0;
    virtual int32_t Available() = 0;
    // Exactly count bytes, or raises EVexLink (leTimeOut, leAbort after Purge, leBroken).
    virtual void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) = 0;
    virtual void Purge() = 0;
    virtual void Close() = 0;
    // Waits until received bytes are waiting (Available() > 0) or timeoutMs has passed; whether bytes are
    // waiting. Ends at the first byte: every transport wakes on arrival, none sleeps out the time.
    virtual bool WaitAvailable(uint32_t timeoutMs) = 0;
    // Ends every wait inside the transport now and fails every later read (leAbort): the link is
    // being stopped or is broken. Never waits itself.
    virtual void Cancel() {}
    // Input served by the caller: while on, the transport starts no reader of its own; the caller polls
    // InputDescriptor (readable: device output or a hang-up) and then calls PumpInput, which hands what
    // the device sent to the link. Transports whose input always arrives on a thread of their own give
    // -1 and ignore the rest.
    virtual void ServeInput(bool /*on*/) {}
    virtual int InputDescriptor() const { return -1; }
    // False once the device has gone: the link is then broken.
    virtual bool PumpInput() { return true; }
    // While serving: whether the device takes another command now. False while a simulated device still
    // holds a full input buffer; the caller then leaves further commands where they wait, polls
    // InputDescriptor, and asks again.
    virtual bool TakesCommands() const { return true; }
    // Why the last Open failed; an empty reason when the transport cannot tell.
    virtual TVexOpenFailure OpenFailure() const { return {}; }
    // Whether the remote refused a request since the last Open (and so the link broke).
    virtual bool Refused() const { return false; }
    // The remote server the transport talks to now; empty when it knows none (or has no remote).
    virtual TVexEndpoint Remote() const { return {}; }
    // A transport that found several servers (multicast): from now on it talks to the next of those
    // that have answered since Open, in the order of their first answers, with nothing of the one
    // before left to read; false when no other one answered. Run like Open, beside nothing else.
    virtual bool NextServer() { return false; }
};

// Base of every transport: knows what it may of its owning link.
class TVexSock : public IVexSock {
public:
    explicit TVexSock(TVexSockContext& context) : Context(context) {}
    int32_t Available() override { return 0; }

protected:
    TVexSockContext& Context;
};
